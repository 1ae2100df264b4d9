// The operator's verbs on pending join requests, part of rating-sites:
//   pending        lists them
//   approve N      registers request N as "add" would and prints its snippet
//   reject N       drops request N
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gr {

// Runs `verb` with its arguments on the pending requests under statDir.
// `add` is rating-sites' own add, given its arguments ("--url", ...) and
// where to put the new site's number; its result is the exit status.
// Returns the exit status: 0; 2 with the reason on standard error for
// arguments that are not what the verb takes; 1 for a failure of the work.
// `usage` is rating-sites' usage text, whose synopsis a usage error shows.
int pendingVerb(const std::string& verb, int argc, char** argv, const std::string& statDir,
                const std::function<int(std::vector<std::string>, int32_t*)>& add,
                const char* usage = nullptr);

}  // namespace gr
