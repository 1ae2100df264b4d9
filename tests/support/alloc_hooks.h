// Allocation hooks for the tests: while an AllocHooks lives, every call of
// the allocation wrappers is served by the C library (one block per request,
// so the sanitizers see each one) and counted, and the chosen ones fail:
// the n-th call from now, or all of them. Live blocks are counted too. The
// counts sit in an AllocState, which may lie in memory shared with forked
// children, so that a parent sees what its child went through.
#pragma once

#include <cstddef>

namespace gr::testing {

struct AllocState {
    long calls = 0;        // allocation and reallocation calls seen so far
    long failAt = 0;       // the call that fails; 0: none
    bool failAll = false;  // every call fails
    long firedAt = 0;      // the first call that failed, 0 while none has
    long live = 0;         // blocks handed out and not yet released
    int currentStep = 0;   // set by the test: the scenario step under way
    int step = 0;          // currentStep when the first failure fired
};

// A zeroed block of `size` bytes in memory shared with the children forked
// later; never released. Null when the mapping fails.
void* sharedMemory(size_t size);

// An AllocState (or a record holding one) in shared memory; see sharedMemory.
template <typename T = AllocState>
T* sharedRecord() {
    void* block = sharedMemory(sizeof(T));
    return block ? new (block) T{} : nullptr;
}

class AllocHooks {
  public:
    // Routes the wrappers through the hooks, counting into `state` (kept as
    // it is) or, when null, into a fresh state of this object's own.
    explicit AllocHooks(AllocState* state = nullptr);
    // Gives the wrappers back to the C library.
    ~AllocHooks();
    AllocHooks(const AllocHooks&) = delete;
    AllocHooks& operator=(const AllocHooks&) = delete;

    // Makes call number `nth` from now fail (1: the next one), and no other.
    void failNth(long nth);
    // Makes every call from now fail.
    void failAll();
    // Keeps released blocks of `from` bytes or more and hands them out again
    // to requests of the same size, for tests whose every run asks for the
    // same big blocks: fresh pages would cost more than the run. A kept block
    // is poisoned for the address sanitizer between uses, so a use after
    // release is still reported. The kept blocks outlive this object.
    void keepBlocksFrom(size_t from);

    AllocState& state() { return *state_; }
    long calls() const { return state_->calls; }
    long live() const { return state_->live; }
    bool fired() const { return state_->firedAt != 0; }

  private:
    AllocState own_;
    AllocState* state_;
};

}  // namespace gr::testing
