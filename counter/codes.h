// The code tables of the counter's hits: browser and OS families of the
// user-agent rules, screen sizes and colour depths of the snippet, each a
// small number in its field of the Hit. The tables are the operator's guide's
// too (counter/README.md); a code once given never changes its meaning.
#pragma once

#include <string_view>

namespace gr {

// Browser code of a family of the user-agent rules; 0 for any other family.
int browserCode(std::string_view family);

// OS code of a family; 0 for any other family.
int osCode(std::string_view family);

// Resolution code of the snippet's s= ("1920x1080"): 0 when not given, 1 for
// a size not in the table (or malformed), else the size's code.
int resolutionCode(std::string_view size);

// Depth code of the snippet's d= ("24"): 0 when not given, 1 for a depth not
// in the table (or malformed), else the depth's code.
int depthCode(std::string_view depth);

// The name behind each code, for tests and the operator's tools; null for a
// code no table entry has.
const char* browserName(int code);
const char* osName(int code);
const char* resolutionName(int code);
const char* depthName(int code);

}  // namespace gr
