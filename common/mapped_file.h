// A file mapped read-only whole, for the files the rating builder makes once
// and every worker reads (the search index, the catalogue's order): the
// pages they hold are shared by all processes that map them, and a file
// replaced by a rename stays mapped as it was until it is released.
#pragma once

#include <cstddef>
#include <string>

namespace gr {

class MappedFile {
  public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;

    // Maps the regular file at `path` (a symbolic link is followed) read-only,
    // releasing what was mapped before. False with `why` ("cannot open P:
    // error", "P is not a regular file", "cannot map P: error") and nothing
    // mapped when it cannot; *missing, when given, tells whether nothing
    // exists at `path`. An empty file maps to data() null and size() 0.
    [[nodiscard]] bool map(const std::string& path, std::string* why, bool* missing = nullptr);

    // Releases the mapping; a no-op when nothing is mapped.
    void release();

    const void* data() const { return data_; }
    size_t size() const { return size_; }

  private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace gr
