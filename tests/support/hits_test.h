// The fixture of the hit transport's tests: a scratch statistics directory,
// private IPC keys derived from the process id (removed again afterwards, so
// no production queue on the machine is ever touched), a fresh log file, and
// helpers to run a writer or a reader in a child process within a time bound.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "hits/hits_settings.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"

namespace gr::testing {

class HitsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The settings in force; change and apply() before connecting.
    HitsSettings& config() { return settings_; }
    void apply() { overrideHitsSettings(settings_); }

    std::string stat(const std::string& name) const { return dir_.file("stat/" + name); }
    std::string log() const;
    int logCount(const std::string& text) const;
    bool logged(const std::string& text) const { return logCount(text) > 0; }

    // Runs fn in a child process with its own process state for the queue
    // files (role `rw`), and returns the child's id. The child exits with fn's
    // result and never returns into the test.
    pid_t spawn(int rw, const std::function<int()>& fn);

    // Waits at most `seconds` for the child; see waitChild.
    static int finish(pid_t pid, int seconds = 30);

  private:
    ScratchDir dir_;
    HitsSettings settings_;
};

// Makes a blocked semaphore wait give up after `seconds` (EINTR) instead of
// hanging the test; 0 cancels.
void watchdog(int seconds);

// Removes the semaphore set and the segments of the given keys, if any.
void removeIpc(const HitsSettings& s);

// Every block of a queue file as text, in file order, from offset 4; "!" when
// the file is damaged.
std::string fileBlocks(const std::string& path);

// The whole file, "" when it cannot be read.
inline std::string fileText(const std::string& path) {
    return slurp(path);
}

}  // namespace gr::testing
