// Replacing a file whole: the new content goes to a temporary file beside it,
// is synced, and is renamed over the old one, so that a reader (or a reader
// started after a crash) finds the old content or the new, never a mixture.
#pragma once

#include <string>

namespace gr {

// One piece of the new content.
struct FilePiece {
    const void* data;
    size_t size;
};

// Writes the pieces in order under path + ".tmp" (made anew, never through a
// link left under that name) with `mode` (less the umask, unless `exactMode`:
// then the temporary file gets `mode` itself before it is renamed, for files
// that another account must read whatever the writer's umask), fsyncs it, renames
// it over `path` and fsyncs the directory. Writers of one path must not run at
// once (they share the temporary name): callers hold their own lock or are the
// only writer. False with `why` naming the failed call and its error when a step fails;
// the temporary file is then removed and `path` is left as it was.
[[nodiscard]] bool replaceFile(const std::string& path, const FilePiece* pieces, int n,
                               std::string* why, int mode = 0644, bool exactMode = false);

// The directory part of `path` ("." when it has none).
std::string directoryOf(const std::string& path);

}  // namespace gr
