// Bounded waits.
#include "tests/support/wait.h"

#include <signal.h>
#include <sys/wait.h>

namespace gr::testing {

// Polls waitpid without blocking until the child ends. On a timeout the child is killed and then
// reaped, and a waitpid error also gives -1.
int waitChild(pid_t pid, double seconds) {
    int status = 0;
    pid_t reaped = 0;
    if (waitFor([&] { return (reaped = waitpid(pid, &status, WNOHANG)) != 0; }, seconds)) {
        if (reaped != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace gr::testing
