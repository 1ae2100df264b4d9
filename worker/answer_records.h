// The records of a whole FastCGI answer written straight to the request's
// connection: the page's bytes in FCGI_STDOUT records, the empty record
// that ends the stream and FCGI_END_REQUEST, handed to the socket with one
// writev where libfcgi's 8 KB stream buffer would take a write per 8 KB.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gr {

// The protocol's record layout: an 8-byte header (version 1, type, request
// id in two bytes high first, content length in two bytes high first,
// padding length, a reserved byte), then the content and the padding.
constexpr size_t kRecordHeaderBytes = 8;
constexpr size_t kMaxRecordContent = 65535;  // the two bytes of the length
// The content of each full stdout record: the largest multiple of 8 under
// the limit, so that every record stays aligned without padding.
constexpr size_t kStdoutRecordContent = 65528;
constexpr unsigned char kRecordStdout = 6;      // FCGI_STDOUT
constexpr unsigned char kRecordEndRequest = 3;  // FCGI_END_REQUEST

// The pieces of an answer whose records are being written: `count` iovecs
// in `parts`, their record headers kept in `headers`.
struct AnswerRecords {
    static constexpr int kMaxRecords = 64;  // 4 MB of content; longer answers are sent in rounds
    unsigned char headers[kMaxRecords + 1][kRecordHeaderBytes];
    unsigned char end[kRecordHeaderBytes * 2 + 8];  // the empty stdout record and the end record
    iovec parts[3 * kMaxRecords + 2];
    int count = 0;
    bool closed = false;  // the closing records are among the parts
};

// Writes to `fd` the whole answer of request `requestId`: `head` then `body`
// as one stream of stdout content, then the end of the stream and the end
// of the request (application status 0, request complete). A short write
// (a full socket buffer) is continued from where it stopped; EINTR is
// retried. True when everything went out; false after a failed write, with
// errno set (the web server went away), nothing logged.
[[nodiscard]] bool writeAnswerRecords(int fd, int requestId, std::string_view head,
                                      std::string_view body);

// Lays out in *out the records of `head` + `body` from content offset `from`
// on, at most AnswerRecords::kMaxRecords of them; with `last`, the closing
// records follow when the content ends within them. Returns the content
// offset where the laid-out records stop. For writeAnswerRecords and its
// tests.
size_t layOutAnswerRecords(int requestId, std::string_view head, std::string_view body, size_t from,
                           AnswerRecords* out);

}  // namespace gr
