// What the fuzz targets share: a quiet log, scratch homes that live until the
// process ends, the sample home written once by rating-sample, and writing an
// input into a file the readers then open as they would in service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gr::fuzz {

// Sends the message log to /dev/null: every line is still formatted and
// written, so a bad argument to a log line is found, but nothing piles up.
void quietLog();

// A new empty home (with conf/, stat/rating/ and logs/) made the home of the
// settings. Removed when the process ends.
std::string scratchHome();

// A complete sample home of 30 categories and 400 sites with the shipped
// templates and 404 page, written once per process by rating-sample and made
// the home of the settings at every call.
const std::string& sampleHome();

// Makes `home` the home directory of the settings.
void useHome(const std::string& home);

// Replaces the content of `path` with the `size` bytes of `data`. Aborts when
// the file cannot be written: a fixture that cannot be made proves nothing.
void writeInput(const std::string& path, const void* data, size_t size);

}  // namespace gr::fuzz
