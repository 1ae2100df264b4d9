// The record writer against the protocol's rules: records of version 1 for
// the request's id, stdout content cut at 65,535 bytes at most, the empty
// stdout record and then the end record, nothing after it, and the content
// byte for byte, whatever the socket takes in one write.
#include "worker/answer_records.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace gr {
namespace {

struct Record {
    int version, type, id;
    std::string content;
};

// Splits `bytes` into records; false when they do not end on a record's end.
bool parseRecords(const std::string& bytes, std::vector<Record>* out) {
    size_t at = 0;
    while (at + kRecordHeaderBytes <= bytes.size()) {
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        size_t length = (size_t{h[4]} << 8) | h[5];
        size_t total = kRecordHeaderBytes + length + h[6];
        if (at + total > bytes.size()) return false;
        out->push_back(
            {h[0], h[1], (h[2] << 8) | h[3], bytes.substr(at + kRecordHeaderBytes, length)});
        at += total;
    }
    return at == bytes.size();
}

// Everything the writer sends through a socket pair whose sending buffer
// is `sendBuffer` bytes (0: the system's), read in pieces of `piece`.
std::string sentThrough(std::string_view head, std::string_view body, int sendBuffer, size_t piece,
                        bool* ok) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (sendBuffer > 0) setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    std::string got;
    std::thread reader([&] {
        std::string buf(piece, 0);
        for (ssize_t n; (n = read(fds[1], buf.data(), buf.size())) > 0;)
            got.append(buf.data(), static_cast<size_t>(n));
    });
    *ok = writeAnswerRecords(fds[0], 0x1234, head, body);
    close(fds[0]);
    reader.join();
    close(fds[1]);
    return got;
}

TEST(AnswerRecords, FramingFollowsTheProtocolForEverySize) {
    const std::string head = "Status: 200 OK\r\nContent-Type: text/html\r\n\r\n";
    struct Case {
        size_t body;
        int sendBuffer;  // small: the writer must continue after short writes
    };
    const Case cases[] = {
        {0, 0},
        {1, 0},
        {kStdoutRecordContent - head.size(), 0},      // exactly one full record
        {kStdoutRecordContent - head.size() + 1, 0},  // one byte into a second
        {kMaxRecordContent, 0},
        {262144, 0},  // the largest page buffer
        {262144, 4096},
        {AnswerRecords::kMaxRecords * kStdoutRecordContent + 77, 8192},  // more than one round
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "body " << c.body << ", send buffer " << c.sendBuffer);
        std::string body(c.body, 0);
        for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i % 23);
        bool ok = false;
        std::string bytes = sentThrough(head, body, c.sendBuffer, 1000, &ok);
        EXPECT_TRUE(ok);
        std::vector<Record> records;
        ASSERT_TRUE(parseRecords(bytes, &records));
        ASSERT_GE(records.size(), 3u);
        std::string content;
        size_t total = head.size() + body.size();
        for (size_t i = 0; i + 2 < records.size(); i++) {
            EXPECT_EQ(records[i].type, kRecordStdout);
            EXPECT_FALSE(records[i].content.empty());  // an empty one would end the stream
            EXPECT_LE(records[i].content.size(), kMaxRecordContent);
            content += records[i].content;
        }
        EXPECT_EQ(records.size() - 2, (total + kStdoutRecordContent - 1) / kStdoutRecordContent);
        EXPECT_TRUE(content == head + body);
        const Record& endOfStdout = records[records.size() - 2];
        EXPECT_EQ(endOfStdout.type, kRecordStdout);
        EXPECT_TRUE(endOfStdout.content.empty());
        const Record& end = records.back();
        EXPECT_EQ(end.type, kRecordEndRequest);
        EXPECT_EQ(end.content, std::string(8, '\0'));  // status 0, request complete
        for (const Record& r : records) {
            EXPECT_EQ(r.version, 1);
            EXPECT_EQ(r.id, 0x1234);
        }
    }
}

TEST(AnswerRecords, AWebServerGoneAwayFailsTheWrite) {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    errno = 0;
    EXPECT_FALSE(writeAnswerRecords(fds[0], 1, "Status: 200 OK\r\n\r\n", std::string(100000, 'x')));
    EXPECT_EQ(errno, EPIPE);
    close(fds[0]);
}

}  // namespace
}  // namespace gr
