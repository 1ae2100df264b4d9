// For the tests of the page builders: routes the allocation wrappers to the
// C library while counting calls, and makes the N-th allocation (malloc or
// realloc) from now on fail, so that every out-of-memory path can be walked.
#pragma once

#include <cstdlib>

#include "common/memory.h"

namespace gr::testing {

class FailingAlloc {
  public:
    // Fails allocation number `nth` (1 is the next one) and none after it.
    explicit FailingAlloc(int nth) {
        countdown() = nth;
        external_malloc = [](size_t size) { return tick() ? nullptr : malloc(size); };
        external_realloc = [](void* p, size_t size) { return tick() ? nullptr : realloc(p, size); };
        external_free = [](void* p) { free(p); };
    }
    ~FailingAlloc() {
        external_malloc = nullptr;
        external_realloc = nullptr;
        external_free = nullptr;
    }
    // True when the chosen allocation was reached and failed.
    static bool fired() { return countdown() == 0; }

  private:
    static int& countdown() {
        static int n = 0;
        return n;
    }
    // Counts one allocation; true for the one that must fail.
    static bool tick() {
        int& n = countdown();
        if (n <= 0) return false;
        return --n == 0;
    }
};

}  // namespace gr::testing
