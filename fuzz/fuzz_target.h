// How a fuzz target is written once and built twice. Each target file defines
// a set-up function (run once per process) and a run function (one input),
// then names them with GR_FUZZ_TARGET. In the fuzzing build (clang,
// GR_FUZZ_ENGINE defined) that becomes libFuzzer's two entry points; in the
// ordinary build it registers the pair, so that a plain test replays every
// stored corpus file through exactly the code the fuzzer ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gr::fuzz {

struct Target {
    const char* name;  // also the folder of its corpus: fuzz/corpus/<name>
    void (*setUp)();   // prepares the fixture; may be called again to start afresh
    void (*run)(const uint8_t* data, size_t size);
};

// Every target linked into this program, in link order.
std::vector<Target>& targets();

struct Registrar {
    explicit Registrar(const Target& t) { targets().push_back(t); }
};

// Stops the program with `what` on standard error when `condition` is false.
// An abort is what the fuzzer records as a crash and keeps the input of, and
// what fails the replaying test.
void check(bool condition, const char* what);

}  // namespace gr::fuzz

#ifdef GR_FUZZ_ENGINE
#define GR_FUZZ_TARGET(name, setUp, run)                                      \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                      \
        setUp();                                                              \
        return 0;                                                             \
    }                                                                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
        run(data, size);                                                      \
        return 0;                                                             \
    }
#else
#define GR_FUZZ_TARGET(name, setUp, run) \
    static ::gr::fuzz::Registrar registrar_##name(::gr::fuzz::Target{#name, setUp, run});
#endif
