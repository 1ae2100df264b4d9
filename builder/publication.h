// The files of one build: every file is written in full under a temporary
// name beside its final one in the new generation's directory, made durable,
// and only when all of them are complete renamed into place, the four period
// stamps last and all with one time. No reader sees that directory before
// the link names it (builder/generations.h); in a plain stat/rating the
// same order keeps a reader from meeting a half-written file.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace gr {

// How long the renames took: from the first rename of a ranking file to the
// last rename of a stamp.
struct CommitTimes {
    double renamesMs = 0;  // first ranking rename to last stamp rename
};

class Publication {
  public:
    explicit Publication(std::string dir);  // the new generation's directory
    ~Publication();                         // removes whatever was staged and not published
    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;

    // Starts the staged file that will be published as dir/name. Returns
    // false after logging "cannot open %s" with the system error.
    bool begin(const std::string& name);
    // Appends to the file begun last. False after logging "cannot write to
    // %s. Disk full?".
    bool add(const void* data, size_t size);
    // Completes the file begun last. False after logging the failure.
    bool end();

    // Renames every completed file into place in the order they were begun,
    // then the four stamps hits-Today ... hits-Average, made beforehand with
    // the modification time `stamp`, one rename after another. Returns false
    // after logging what failed; files renamed before the failure stay.
    bool commit(time_t stamp, CommitTimes* times);

  private:
    bool flush();

    std::string dir_;
    std::vector<std::string> staged_;  // final names, in order
    int fd_ = -1;
    std::string current_;  // temporary path of the open file
    std::vector<char> buffer_;
    size_t used_ = 0;
    bool committed_ = false;
};

// The time to give the stamps of a new publish: now, or one second after
// the newest stamp in `dir` when that is not earlier, so that every publish
// moves every stamp even within one second.
time_t nextStampTime(const std::string& dir);

}  // namespace gr
