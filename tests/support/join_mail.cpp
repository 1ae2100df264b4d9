// Reading the join form's spooled mail: the message's base64 body decoded
// here, so that the tests see what the owner's mail program would show.
#include "tests/support/join_mail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "registry/pending.h"
#include "registry/request_token.h"

namespace gr::testing {
namespace {

std::string base64Decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const size_t v = alphabet.find(c);
        if (v == std::string::npos) continue;  // line ends and padding
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

}  // namespace

std::string mailBody(const std::string& message) {
    const size_t at = message.find("\r\n\r\n");
    return at == std::string::npos ? "" : base64Decode(message.substr(at + 4));
}

std::string mailedConfirmToken(const std::string& home, const std::string& to) {
    const std::string spool = home + "/stat/join/mail";
    std::string newest, token;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(spool, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 5 || name.substr(name.size() - 5) != ".mail" || name < newest) continue;
        std::ifstream in(e.path());
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        if (text.find("\nto " + to + "\n") == std::string::npos) continue;
        const std::string plain = mailBody(text);
        const std::string mark = "/member/confirm.html?token=";
        const size_t at = plain.find(mark);
        if (at == std::string::npos) continue;
        newest = name;
        token = plain.substr(at + mark.size(), kConfirmTokenLength);
    }
    return token;
}

std::string confirmMailedJoin(const std::string& home, const std::string& to) {
    const std::string token = mailedConfirmToken(home, to);
    std::string status, why, passwordHash;
    if (token.empty() || !newRequestToken(&status, &why)) return "";
    PendingRequest r;
    int32_t id = 0;
    const std::string dir = joinDir(home + "/stat");
    const PendingConfirm done =
        confirmPending(dir, token, sha256Hex(status), time(nullptr), &r, &passwordHash, &id, &why);
    // A test run as root writes files the form's program, when a server runs
    // it as another account (Apache's www-data), could not read: they are
    // given the store's owner, as the account that confirms would own them.
    struct stat top = {};
    if (geteuid() == 0 && stat(dir.c_str(), &top) == 0) {
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
            if (lchown(e.path().c_str(), top.st_uid, top.st_gid) != 0) {
                // a file that keeps root's owner shows as the test's failure
            }
    }
    if (done != PendingConfirm::kConfirmed) return "";
    return "/request.html?n=" + std::to_string(id) + "&t=" + status;
}

}  // namespace gr::testing
