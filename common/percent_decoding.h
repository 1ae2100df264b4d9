// Percent-decoding of the texts a request brings: the values of a query
// string or of a form body, and addresses stored in their escaped form;
// and its inverse for a value a page puts back into a link's query.
// The rules, the same for every caller:
//   - "%XY" with two hexadecimal digits (either case) is the byte 0xXY;
//   - a "%" that two hexadecimal digits do not follow (a bad escape, or one
//     cut by the end of the text) is kept as the byte "%", and what follows
//     it is read on as ordinary text;
//   - "+" is a space in form decoding (PlusSign::kSpace), else itself;
//   - every other byte is itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gr {

enum class PlusSign {
    kLiteral,  // "+" stays "+" (a path)
    kSpace,    // "+" is a space (a query string or a form body)
};

// Decodes `text` into `out` of `size` bytes (size > 0), always terminated:
// the output is cut at size - 1 bytes, and a 0 byte, decoded or literal, ends
// it there (the result is a C string). Returns the length written.
size_t percentDecode(std::string_view text, PlusSign plus, char* out, size_t size);

// Decodes all of `text`; a decoded 0 byte stays in the result.
std::string percentDecode(std::string_view text, PlusSign plus);

// Form-encodes `text` as a value of a query string, the way a browser sends
// a form: letters and digits of ASCII and "-._*" stay, a space becomes "+",
// every other byte "%XY" (upper case). The result is made of those bytes,
// "+" and escapes only, so it stands in a link's attribute as it is (no "&",
// "#" or quote), and percentDecode(kSpace) gives `text` back. Writes into `out` of `size` bytes
// (size > 0), always terminated, only whole escapes: the output is cut
// before the first byte whose encoding would not fit with the terminator.
// 3 * text.size() + 1 bytes hold any text. Returns the length written.
size_t formEncode(std::string_view text, char* out, size_t size);

}  // namespace gr
