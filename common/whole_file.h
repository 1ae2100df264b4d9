// Reading a file whole into memory, for the programs' configuration and
// state files (the registry, the pending requests, the agent rules). A cap
// on the size keeps a file that grew without bound, or a device named by
// mistake, from taking the process's memory. The other half, replacing a
// file whole, is replaceFile in common/atomic_write.h.
#pragma once

#include <cstddef>
#include <string>

namespace gr {

// Reads the file at `path` (a symbolic link is followed) into *text, which
// it replaces. At most `cap` bytes are accepted: a file that is larger, or
// grows past the cap while it is read, is refused. False with `why` set
// ("cannot open P: error", "cannot read P: error", "P is larger than N
// bytes") and *text emptied when the file cannot be read whole; *missing,
// when the caller passes it, tells whether the failure is that nothing
// exists at `path` (which many callers take as an empty file).
[[nodiscard]] bool readWholeFile(const std::string& path, size_t cap, std::string* text,
                                 std::string* why, bool* missing = nullptr);

}  // namespace gr
