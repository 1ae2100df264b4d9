// A watch of one directory, for checks that run after every request and
// almost always find nothing new: while the watch reports nothing, a check
// may skip its status calls. Whatever the watch cannot vouch for is left to
// the full check: no watch (none could be set, or it was lost), a last full
// check that was not clean, any event in the directory, and a second gone
// by since the last full check, which bounds the changes a watch cannot see
// (a directory on a network file system, or one swapped in through a link
// above it).
#pragma once

#include <ctime>
#include <string>

namespace gr {

class DirectoryWatch {
  public:
    DirectoryWatch() = default;
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch();

    // True when nothing in `dir` can have changed since the last full
    // check: the check may be skipped. One read of the watch, no more.
    bool quiet(const char* dir);

    // Before a full check of `dir`: puts the watch on it when it is not
    // there yet and takes every event so far, which the full check covers.
    // Events during the check wait for the next quiet.
    void arm(const char* dir);

    // After the full check: `clean` when it could examine everything it
    // looks at; a check that was not clean is made in full next time too.
    void checked(bool clean);

    // Whether there is a watch at all; without one, quiet is never true.
    bool active() const { return wd_ >= 0; }

  private:
    enum Drained { kQuiet, kChanged, kLost };
    Drained drain();
    void drop();

    int fd_ = -1;
    int wd_ = -1;
    std::string dir_;  // the watched directory, empty while there is no watch
    bool clean_ = false;
    struct timespec checkedAt_ = {};
};

}  // namespace gr
