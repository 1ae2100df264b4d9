// The one rule every program's command line follows:
//   --help (or -h) prints the whole usage text on standard output, exit 0;
//   a usage error prints "PROGRAM: WHY" and the usage's synopsis (its
//   "usage:" lines) on standard error, exit 2: an option that is not the
//   program's is named as unknown, a missing or bad value names its option
//   and what it takes;
//   a failure of the work itself exits 1, with the program's own message.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace gr {

constexpr int kUsageStatus = 2;    // wrong usage
constexpr int kFailureStatus = 1;  // the work failed

// Prints the usage error and returns kUsageStatus.
int usageError(const char* program, const char* usage, const std::string& why);

// The synopsis of `usage`: its first line ("usage: PROGRAM ...") and the
// lines right after it that go on with it, indented and starting with '['
// or with PROGRAM.
std::string usageSynopsis(const char* usage);

// True when `arg` is one of `names`.
bool isOneOf(std::string_view arg, std::initializer_list<const char*> names);

// Text `text` without a UTF-8 byte-order mark at its start.
std::string_view withoutByteOrderMark(std::string_view text);

}  // namespace gr
