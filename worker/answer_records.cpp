// The record writer: headers laid out beside the content, which is never
// copied, and one writev per round of up to 64 records.
#include "worker/answer_records.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace gr {
namespace {

void putHeader(unsigned char* h, unsigned char type, int requestId, size_t length) {
    h[0] = 1;
    h[1] = type;
    h[2] = static_cast<unsigned char>(requestId >> 8);
    h[3] = static_cast<unsigned char>(requestId);
    h[4] = static_cast<unsigned char>(length >> 8);
    h[5] = static_cast<unsigned char>(length);
    h[6] = 0;  // no padding: it is optional, and only the last stdout record
    h[7] = 0;  // is not a multiple of 8 long
}

// Adds the bytes of `text` from `at` for `length` bytes to the iovecs.
void addSlice(AnswerRecords* out, std::string_view text, size_t at, size_t length) {
    if (length == 0) return;
    out->parts[out->count++] = {const_cast<char*>(text.data() + at), length};
}

}  // namespace

size_t layOutAnswerRecords(int requestId, std::string_view head, std::string_view body, size_t from,
                           AnswerRecords* out) {
    out->count = 0;
    out->closed = false;
    const size_t total = head.size() + body.size();
    int records = 0;
    while (from < total && records < AnswerRecords::kMaxRecords) {
        size_t length = std::min(kStdoutRecordContent, total - from);
        putHeader(out->headers[records], kRecordStdout, requestId, length);
        out->parts[out->count++] = {out->headers[records], kRecordHeaderBytes};
        records++;
        // The record's content may end the head and begin the body.
        size_t end = from + length;
        if (from < head.size()) addSlice(out, head, from, std::min(end, head.size()) - from);
        if (end > head.size()) {
            size_t start = from > head.size() ? from - head.size() : 0;
            addSlice(out, body, start, end - head.size() - start);
        }
        from = end;
    }
    if (from == total) {
        putHeader(out->end, kRecordStdout, requestId, 0);
        putHeader(out->end + kRecordHeaderBytes, kRecordEndRequest, requestId, 8);
        // The end record's body: application status 0 (four bytes), protocol
        // status FCGI_REQUEST_COMPLETE (0), three reserved bytes.
        for (size_t i = 2 * kRecordHeaderBytes; i < sizeof out->end; i++) out->end[i] = 0;
        out->parts[out->count++] = {out->end, sizeof out->end};
        out->closed = true;
    }
    return from;
}

bool writeAnswerRecords(int fd, int requestId, std::string_view head, std::string_view body) {
    AnswerRecords records;
    size_t from = 0;
    for (;;) {
        const size_t next = layOutAnswerRecords(requestId, head, body, from, &records);
        iovec* part = records.parts;
        int left = records.count;
        while (left > 0) {
            ssize_t n = writev(fd, part, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            // Skips what went out, and continues inside a part cut short.
            auto sent = static_cast<size_t>(n);
            while (left > 0 && sent >= part->iov_len) {
                sent -= part->iov_len;
                part++;
                left--;
            }
            if (left > 0) {
                part->iov_base = static_cast<char*>(part->iov_base) + sent;
                part->iov_len -= sent;
            }
        }
        if (records.closed) return true;
        from = next;
    }
}

}  // namespace gr
