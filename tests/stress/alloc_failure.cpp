// The injector behind the allocation hooks. Every block comes straight from
// the C library, one block per request, so the sanitizers see each one.
#include "tests/stress/alloc_failure.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "common/memory.h"

namespace gr::stress {
namespace {

Injection* state = nullptr;

// True when this call is the one that must fail.
bool failNow() {
    long call = ++state->calls;
    if (call != state->failAt) return false;
    state->firedAt = call;
    state->step = state->currentStep;
    return true;
}

void* injectMalloc(size_t size) {
    if (failNow()) return nullptr;
    void* block = malloc(size ? size : 1);
    if (block) ++state->live;
    return block;
}

void* injectRealloc(void* ptr, size_t size) {
    if (failNow()) return nullptr;
    void* block = realloc(ptr, size ? size : 1);
    if (block && !ptr) ++state->live;
    return block;
}

void injectFree(void* ptr) {
    if (!ptr) return;
    --state->live;
    free(ptr);
}

}  // namespace

Injection* sharedInjection() {
    void* map =
        mmap(nullptr, sizeof(Injection), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    memset(map, 0, sizeof(Injection));
    return static_cast<Injection*>(map);
}

void installInjection(Injection* s) {
    state = s;
    external_malloc = injectMalloc;
    external_realloc = injectRealloc;
    external_free = injectFree;
}

void removeInjection() {
    external_malloc = nullptr;
    external_realloc = nullptr;
    external_free = nullptr;
    state = nullptr;
}

}  // namespace gr::stress
