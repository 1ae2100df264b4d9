// The stop handler: the first stop signal is kept, a blocking wait is cut
// short rather than resumed, and a vanished peer is a failed write.
#include "common/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace gr {
namespace {

TEST(StopSignals, TheFirstStopSignalIsKeptUntilCleared) {
    ASSERT_TRUE(installStopSignals({SIGUSR1, SIGUSR2}));
    clearStopSignal();
    EXPECT_EQ(stopSignalReceived(), 0);
    raise(SIGUSR2);
    EXPECT_EQ(stopSignalReceived(), SIGUSR2);
    raise(SIGUSR1);
    EXPECT_EQ(stopSignalReceived(), SIGUSR2) << "a later signal replaced the first";
    clearStopSignal();
    EXPECT_EQ(stopSignalReceived(), 0);
}

TEST(StopSignals, APeerThatWentAwayIsAFailedWriteNotADeath) {
    ASSERT_TRUE(installStopSignals({SIGUSR2}));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    errno = 0;
    EXPECT_EQ(write(p[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);
}

// A read of an empty pipe stands for any blocking wait. The other thread
// signals until the read has come back (bounded: 500 tries, then it feeds the
// pipe, so a wait that a signal does not end fails the test instead of
// hanging it).
TEST(StopSignals, ABlockingWaitEndsWithEintr) {
    ASSERT_TRUE(installStopSignals({SIGUSR2}));
    clearStopSignal();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pthread_t reader = pthread_self();
    std::atomic<bool> back{false};
    std::thread signaller([&] {
        for (int i = 0; i < 500 && !back; ++i) {
            pthread_kill(reader, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!back && write(p[1], "x", 1) != 1) return;
    });
    char c;
    const ssize_t n = read(p[0], &c, 1);
    const int error = errno;
    back = true;
    signaller.join();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(error, EINTR);
    EXPECT_EQ(stopSignalReceived(), SIGUSR2);
    clearStopSignal();
    close(p[0]);
    close(p[1]);
}

}  // namespace
}  // namespace gr
