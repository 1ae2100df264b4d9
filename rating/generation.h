// The generation of the rating a process serves from. The builder writes
// each build whole into a directory of its own, stat/generations/<N>, and
// publishes it by renaming a new symbolic link stat/rating -> generations/<N>
// over the old one. A reader holds one generation: it opens the directory
// once, reads every file of the build relative to that descriptor, and
// keeps a shared flock on the directory's file `lock`, which the builder
// must take exclusively before it removes the directory. A home whose
// stat/rating is still a plain directory (older homes, the sample tool,
// test fixtures), or a link to a directory without a lock file, is held the
// same way, without the lock; there a move of a stamp counts as a new
// generation, as before.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "common/dir_watch.h"
#include "rating/formats.h"

namespace gr {

// The name of a generation's lock file, in its directory.
inline constexpr const char* kGenerationLock = "lock";
// Where the builder keeps the generations, relative to stat/.
inline constexpr const char* kGenerationsDir = "generations";

class RatingGeneration {
  public:
    RatingGeneration() = default;
    ~RatingGeneration();  // releases what it holds
    RatingGeneration(const RatingGeneration&) = delete;
    RatingGeneration& operator=(const RatingGeneration&) = delete;
    RatingGeneration(RatingGeneration&& other) noexcept;
    RatingGeneration& operator=(RatingGeneration&& other) noexcept;

    // Opens the generation `link` names now (the home's stat/rating: a link
    // to a generation's directory, or a plain directory) and, for a
    // generation's directory, takes the shared lock on its lock file. A
    // directory whose lock is gone (the builder removing it) is let go and
    // the link read again, a few times. Releases what was held before.
    // False with the failed call in *why ("cannot open P: error"), nothing
    // logged.
    [[nodiscard]] bool open(const std::string& link, std::string* why);

    // Whether `link` now names another generation than the one held: one
    // stat of the link. For a plain directory, also whether a stamp moved
    // since open (through a watch of the directory, so usually one read of
    // it). False when nothing is held or the link cannot be examined (the
    // held generation stays the best there is).
    bool changed();

    void release();

    bool held() const { return fd_ >= 0; }
    // The link (or plain directory) it was opened through.
    const std::string& link() const { return link_; }
    // The directory's descriptor, for openat and fstatat; -1 when none is held.
    int dirFd() const { return fd_; }
    // The held directory as a path: home/stat/generations/<N> for a
    // generation, the link's own path for a plain directory.
    const std::string& path() const { return path_; }
    // True for a generation's directory (never written after its publish),
    // false for a plain stat/rating.
    bool isGeneration() const { return isGeneration_; }
    // The publish time: the newest modification time of the four stamps at
    // open (they all carry the time of the publish), 0 when none was there.
    time_t publishTime() const { return publishTime_; }
    // A number that grows with every open of any RatingGeneration of this
    // process: what was cached from a generation is stale when it differs.
    uint64_t serial() const { return serial_; }

    // What tells one generation from another: the directory, and for a
    // plain directory the stamps.
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        time_t stamps[kPeriods] = {0, 0, 0, 0};
        bool operator==(const Identity&) const = default;
    };
    Identity identity() const;

  private:
    void readStampTimes(time_t times[kPeriods]) const;

    int fd_ = -1;
    int lockFd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool isGeneration_ = false;
    std::string link_, path_;
    time_t publishTime_ = 0;
    time_t stamps_[kPeriods] = {0, 0, 0, 0};
    uint64_t serial_ = 0;
    DirectoryWatch* watch_ = nullptr;  // plain directories only, made on demand
};

// The generation this process serves from: the readers of category_rating.h
// and site_records.h read through it.
RatingGeneration& servedGeneration();

// servedGeneration, opened on the home's stat/rating first when it holds
// nothing or was opened for another home; may still hold nothing when that
// fails (the readers then open their files by name and log the failure).
RatingGeneration& heldGeneration();

// The path of the home's stat/rating; valid until the home changes.
const std::string& ratingLinkPath();

}  // namespace gr
