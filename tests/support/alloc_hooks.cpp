// The hooks behind AllocHooks.
#include "tests/support/alloc_hooks.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/memory.h"

namespace gr::testing {
namespace {

AllocState* current = nullptr;  // the state of the hooks in place
size_t keptFrom = 0;            // 0: no block is kept

// Blocks kept for reuse, each one heap allocation of its exact size, so an
// overflow still meets the allocator's red zone.
struct Kept {
    void* block = nullptr;
    size_t size = 0;
    bool inUse = false;
};
Kept kept[4];

Kept* keptOf(void* ptr) {
    for (Kept& k : kept)
        if (ptr && k.block == ptr) return &k;
    return nullptr;
}

void* takeKept(size_t size) {
    for (Kept& k : kept) {
        if (k.block && !k.inUse && k.size == size) {
            ASAN_UNPOISON_MEMORY_REGION(k.block, size);
            k.inUse = true;
            return k.block;
        }
    }
    for (Kept& k : kept) {
        if (!k.block) {
            k = {malloc(size), size, true};
            return k.block;
        }
    }
    return malloc(size);
}

// True when this call is one that must fail.
bool failNow() {
    long call = ++current->calls;
    if (!current->failAll && call != current->failAt) return false;
    if (!current->firedAt) {
        current->firedAt = call;
        current->step = current->currentStep;
    }
    return true;
}

void* hookMalloc(size_t size) {
    if (failNow()) return nullptr;
    if (size == 0) size = 1;
    void* block = keptFrom && size >= keptFrom ? takeKept(size) : malloc(size);
    if (block) ++current->live;
    return block;
}

void* hookRealloc(void* ptr, size_t size) {
    if (failNow()) return nullptr;
    if (keptOf(ptr)) abort();  // a kept block keeps its size for good
    void* block = realloc(ptr, size ? size : 1);
    if (block && !ptr) ++current->live;
    return block;
}

void hookFree(void* ptr) {
    if (!ptr) return;
    --current->live;
    if (Kept* k = keptOf(ptr)) {
        if (!k->inUse) abort();  // a kept block released twice
        k->inUse = false;
        ASAN_POISON_MEMORY_REGION(k->block, k->size);
        return;
    }
    free(ptr);
}

}  // namespace

void* sharedMemory(size_t size) {
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    memset(map, 0, size);
    return map;
}

AllocHooks::AllocHooks(AllocState* shared) : state_(shared ? shared : &own_) {
    current = state_;
    keptFrom = 0;
    external_malloc = hookMalloc;
    external_realloc = hookRealloc;
    external_free = hookFree;
}

AllocHooks::~AllocHooks() {
    external_malloc = nullptr;
    external_realloc = nullptr;
    external_free = nullptr;
    keptFrom = 0;
    current = nullptr;
}

void AllocHooks::failNth(long nth) {
    state_->failAt = state_->calls + nth;
}

void AllocHooks::failAll() {
    state_->failAll = true;
}

void AllocHooks::keepBlocksFrom(size_t from) {
    keptFrom = from;
}

}  // namespace gr::testing
