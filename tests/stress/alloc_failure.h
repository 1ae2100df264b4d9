// Allocation-failure injection through the allocation hooks: the k-th call
// of the allocation or reallocation wrapper fails, every other call is
// served by the C library, and live blocks are counted. The state sits in a
// shared mapping so that a parent sees what its forked child went through.
#pragma once

namespace gr::stress {

struct Injection {
    long calls;       // allocation and reallocation calls seen so far
    long failAt;      // the call that fails; 0: none
    long firedAt;     // the call that failed, 0 while none has
    long live;        // blocks handed out and not yet released
    int initResult;   // what init returned in a service child; -1 before
    long liveAtEnd;   // live blocks when the child's work ended
    int currentStep;  // set by the parent: the scenario step under way
    int step;         // currentStep when the failure fired
};

// A zeroed Injection in memory shared with later forked children.
Injection* sharedInjection();

// Routes the allocation wrappers of this process through the injector.
void installInjection(Injection* state);

// Gives the wrappers back to the C library.
void removeInjection();

}  // namespace gr::stress
