// Mail: the message text and its headers, the spool, and the sender against
// a local SMTP sink (aiosmtpd on loopback): a relay that is down costs no
// mail, the next try waits, the relay then gets the message whole.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "common/settings.h"
#include "members/mail_sender.h"
#include "registry/mail_spool.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

// Checks mail from composing to delivery: header form and refusal of control characters, the rules
// for the credentials file, and a retry after the relay was down. The tests start from one good
// message and spoil or send it as needed. Times are passed in as fixed numbers, so the back-off is
// tested without waiting for it. The delivery test talks to a real SMTP server in a child process
// and is skipped where that is not installed.
MailMessage sample() {
    MailMessage m;
    m.from = "rating@rating.example.org";
    m.to = "owner@example.org";
    m.subject = "Ваш сайт принят";
    m.body = "Здравствуйте!\nНомер сайта: 7.\n";
    return m;
}

TEST(Mail, HeadersAreRfc5322AndRefuseLineBreaks) {
    std::string text, why;
    ASSERT_TRUE(composeMail(sample(), 1800000000, "rating.example.org", &text, &why)) << why;
    // The added 2 keeps the line end of the last header, so the checks below can look for whole
    // lines with their CRLF.
    const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("From: rating@rating.example.org\r\n"), std::string::npos);
    EXPECT_NE(head.find("To: owner@example.org\r\n"), std::string::npos);
    EXPECT_NE(head.find("Subject: =?UTF-8?B?0JLQsNGIINGB0LDQudGCINC/0YDQuNC90Y/Rgg==?=\r\n"),
              std::string::npos)
        << head;
    // 1800000000 seconds after the epoch is this moment in UTC.
    EXPECT_NE(head.find("Date: Fri, 15 Jan 2027 08:00:00 +0000\r\n"), std::string::npos) << head;
    EXPECT_TRUE(std::regex_search(
        head, std::regex("\r\nMessage-ID: <[0-9a-f]{32}@rating\\.example\\.org>\r\n")))
        << head;
    EXPECT_NE(head.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos);
    // Walks the whole message, body included; the 78 characters do not count the CRLF.
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        EXPECT_LE(end - at, 78u);
    // Two messages never share a Message-ID.
    std::string other;
    ASSERT_TRUE(composeMail(sample(), 1800000000, "rating.example.org", &other, &why));
    // Message and time are the same in both calls, so the texts can differ only by what
    // composeMail generates itself.
    EXPECT_NE(text, other);

    // A break in a header value would start a header of the sender's choosing. CRLF, a lone LF and
    // a lone CR are each tried, and a tab must be refused as well.
    const char* const injected[] = {"x\r\nBcc: victim@example.org", "x\nBcc: victim@example.org",
                                    "x\rBcc: victim@example.org", "tab\there"};
    for (const char* bad : injected) {
        MailMessage m = sample();
        m.subject = bad;
        EXPECT_FALSE(composeMail(m, 1800000000, "rating.example.org", &text, &why)) << bad;
        // Starting again from the good sample leaves one bad field at a time, so each refusal is
        // owed to that field.
        m = sample();
        m.to = std::string("owner@example.org") + bad;
        EXPECT_FALSE(composeMail(m, 1800000000, "rating.example.org", &text, &why)) << bad;
        m = sample();
        m.from = std::string("rating@example.org") + bad;
        EXPECT_FALSE(composeMail(m, 1800000000, "rating.example.org", &text, &why)) << bad;
    }
    testing::ScratchDir dir;
    MailMessage m = sample();
    m.subject = "a\r\nBcc: victim@example.org";
    // The same refusal must come through spoolMail, and the folder must then list no message.
    EXPECT_FALSE(spoolMail(dir.file("mail"), m, 1800000000, "rating.example.org", &why));
    EXPECT_TRUE(spooledMail(dir.file("mail")).empty());
}

TEST(Mail, CredentialsFileMustBeTheOwnersOnly) {
    testing::ScratchDir dir;
    const std::string path = dir.file("smtp");
    { std::ofstream(path) << "mailer\ns3cret pass\n"; }
    setenv("RATING_SMTP_CREDENTIALS", path.c_str(), 1);
    MailSettings s;
    std::string why;
    // Group read alone is enough to be refused, and the reason must name the mode the operator has
    // to set.
    chmod(path.c_str(), 0640);
    EXPECT_FALSE(readMailSettings(&s, &why));
    EXPECT_NE(why.find("0600"), std::string::npos) << why;
    chmod(path.c_str(), 0600);
    ASSERT_TRUE(readMailSettings(&s, &why)) << why;
    EXPECT_EQ(s.user, "mailer");
    EXPECT_EQ(s.password, "s3cret pass");
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("RATING_SMTP_CREDENTIALS");
    EXPECT_EQ(mailBackoff(1), 60);
    EXPECT_EQ(mailBackoff(2), 120);
    // Far past the cap: the shift must stay bounded and the wait remain an hour.
    EXPECT_EQ(mailBackoff(50), 3600);
}

// Binds to port 0, so the kernel picks an unused port, and reads the number back. The socket is
// closed again, which leaves nothing listening there until the sink starts.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// A connection that is accepted shows that the sink is up; it is closed without a word of SMTP.
bool listening(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

int filesIn(const std::string& dir) {
    int n = 0;
    // A folder that can't be opened counts as empty. Names with a leading dot are passed over,
    // which covers the entries for the folder itself and its parent.
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(Mail, RelayDownKeepsTheMailAndItGoesOutLater) {
    // The import is tried in a separate Python, so a missing module skips the test instead of
    // failing it.
    if (system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0)
        GTEST_SKIP() << "no SMTP sink (Debian package python3-aiosmtpd)";
    testing::ScratchDir dir;
    const std::string spool = dir.file("mail"), box = dir.file("box");
    const time_t now = 1800000000;
    std::string why;
    ASSERT_TRUE(spoolMail(spool, sample(), now, "rating.example.org", &why)) << why;
    const int port = freePort();
    MailSettings s;
    s.from = "rating@rating.example.org";
    s.url = "smtp://127.0.0.1:" + std::to_string(port);

    // Nothing listens: the mail stays, counted, due a minute later.
    time_t due = 0;
    // The connection is refused, so nothing is sent, and the spool is read back to see that the
    // failed try was saved.
    EXPECT_EQ(sendDueMail(s, spool, now, &due), 0);
    std::vector<SpooledMail> left = spooledMail(spool);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].attempts, 1);
    EXPECT_EQ(left[0].next, now + 60);
    EXPECT_EQ(due, now + 60);

    const pid_t sink = fork();
    if (sink == 0) {
        const std::string listen = "127.0.0.1:" + std::to_string(port);
        execl("/usr/bin/python3", "python3", "-m", "aiosmtpd", "-n", "-l", listen.c_str(), "-c",
              "aiosmtpd.handlers.Mailbox", box.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit ends the child at once, so it does not run the rest
        // of the tests as a second copy.
        _exit(127);
    }
    // Python needs a moment to start: 200 tries 50 ms apart give it about 10 seconds.
    for (int i = 0; i < 200 && !listening(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(listening(port)) << "the sink did not listen within 10 s";
    // The sink is up by now, so only the stored time, now + 60, can hold the message back.
    EXPECT_EQ(sendDueMail(s, spool, now + 30, &due), 0) << "not yet due";
    // One second past the due time the message goes out; the spool is then empty and the next due
    // time is 0.
    EXPECT_EQ(sendDueMail(s, spool, now + 61, &due), 1);
    EXPECT_TRUE(spooledMail(spool).empty());
    EXPECT_EQ(due, 0);
    kill(sink, SIGTERM);
    // The sink has ended and been reaped before its mailbox is read.
    waitpid(sink, nullptr, 0);
    // The handler stores mail as a Maildir, where delivered messages lie in new/, one file each.
    ASSERT_EQ(filesIn(box + "/new"), 1);
    DIR* d = opendir((box + "/new").c_str());
    std::string name;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') name = e->d_name;
    closedir(d);
    const std::string got = testing::slurp(box + "/new/" + name);
    EXPECT_NE(got.find("To: owner@example.org"), std::string::npos) << got;
    // "Здравствуйте!\r\nНомер сайта: 7.\r\n" in base64.
    EXPECT_NE(got.find("0JfQtNGA0LDQstGB0YLQstGD0LnRgtC1IQ0K0J3QvtC80LXRgCDRgdCw0LnRgtCwOiA3Lg0K"),
              std::string::npos)
        << got;
}

}  // namespace
}  // namespace gr
