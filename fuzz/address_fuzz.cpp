// The address and splitting helpers: getPage and getServer on an exact-size
// copy of the input, split on it with a field size taken from its first
// byte. Results must point into the copy, and split's pieces must be short
// enough, free of separators, and never followed by a non-empty one once an
// empty one came.
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace gr::fuzz {
namespace {

std::vector<char> copyOf(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back(0);
    return text;
}

// True when `result` lies within `text` and ends there.
bool inside(const std::vector<char>& text, const char* result) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    return result >= begin && result < end && memchr(result, 0, end - result) != nullptr;
}

void checkSplit(const char* text, const char* del, int maxLen) {
    std::vector<std::vector<char>> out(5, std::vector<char>(static_cast<size_t>(maxLen), 'x'));
    int result = split(text, del, maxLen, out[0].data(), out[1].data(), out[2].data(),
                       out[3].data(), out[4].data(), nullptr);
    check(result == 1, "split failed");
    bool emptySeen = false;
    for (const std::vector<char>& piece : out) {
        size_t length = strnlen(piece.data(), piece.size());
        check(length < piece.size(), "piece not terminated in its buffer");
        check(strcspn(piece.data(), del) == length, "separator inside a piece");
        check(!(emptySeen && length > 0), "a piece after an empty one");
        if (length == 0) emptySeen = true;
    }
}

void setUpAddress() {
    quietLog();
}

void runAddress(const uint8_t* data, size_t size) {
    std::vector<char> page = copyOf(data, size);
    if (const char* p = getPage(page.data())) check(inside(page, p), "getPage result outside");
    std::vector<char> server = copyOf(data, size);
    if (const char* s = getServer(server.data()))
        check(inside(server, s), "getServer result outside");
    std::vector<char> text = copyOf(data, size);
    int maxLen = size > 0 ? data[0] % 81 + 1 : 80;
    checkSplit(text.data(), "/", maxLen);
    checkSplit(text.data(), "\t", maxLen);
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(address, gr::fuzz::setUpAddress, gr::fuzz::runAddress)
