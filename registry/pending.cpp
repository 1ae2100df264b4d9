#include "registry/pending.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "common/atomic_write.h"
#include "common/whole_file.h"
#include "registry/site_input.h"

namespace gr {
namespace {

constexpr const char* kPendingHeader = "rating-pending 1";

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t tab = line.find('\t', from);
        out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return out;
        from = tab + 1;
    }
}

// Far beyond what the form's limit lets accumulate between two visits of
// the operator; a file that large is refused rather than read.
constexpr size_t kPendingMaxBytes = 64 << 20;

bool digitsOnly(const std::string& s) {
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Keeps fields free of the separators of the file.
std::string clean(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// Replaces `path` by `text`, readable by the owner and the group only: the
// requests hold the owners' e-mail addresses and the senders' addresses.
bool atomicWrite(const std::string& path, const std::string& text, std::string* why) {
    const FilePiece piece{text.data(), text.size()};
    if (!replaceFile(path, &piece, 1, why)) return false;
    chmod(path.c_str(), 0640);
    return true;
}

}  // namespace

std::string joinDir(const std::string& statDir) {
    return statDir + "/join";
}

bool PendingLock::lock(const std::string& dir, std::string* why) {
    mkdir(dir.c_str(), 0770);
    return file_.lock(dir + "/lock", 0660, why);
}

bool readPending(const std::string& dir, PendingFile* out, std::string* why) {
    *out = PendingFile{};
    std::string text;
    bool missing = false;
    const std::string path = dir + "/pending";
    if (!readWholeFile(path, kPendingMaxBytes, &text, why, &missing)) return missing;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (number == 1) {
            if (line != kPendingHeader) break;
            continue;
        }
        if (number == 2) {
            if (line.rfind("next ", 0) != 0 || !digitsOnly(line.substr(5))) break;
            out->nextId = static_cast<int32_t>(std::stol(line.substr(5)));
            continue;
        }
        const std::vector<std::string> f = splitTabs(line);
        if (f.size() != 7 || !digitsOnly(f[0]) || !digitsOnly(f[1]) || !digitsOnly(f[3])) {
            *why = path + ":" + std::to_string(number) + ": not a request";
            return false;
        }
        PendingRequest r;
        r.id = static_cast<int32_t>(std::stol(f[0]));
        r.time = std::stoll(f[1]);
        r.sender = f[2];
        r.category = static_cast<int32_t>(std::stol(f[3]));
        r.url = f[4];
        r.email = f[5];
        r.title = f[6];
        out->requests.push_back(r);
    }
    if (number > 0 && number < 2) {
        *why = path + ": no header";
        return false;
    }
    if (number >= 1 && text.rfind(kPendingHeader, 0) != 0) {
        *why = path + ": not a pending file";
        return false;
    }
    return true;
}

bool writePending(const std::string& dir, const PendingFile& f, std::string* why) {
    std::string text = std::string(kPendingHeader) + "\nnext " + std::to_string(f.nextId) + "\n";
    for (const PendingRequest& r : f.requests)
        text += std::to_string(r.id) + "\t" + std::to_string(r.time) + "\t" + clean(r.sender) +
                "\t" + std::to_string(r.category) + "\t" + clean(r.url) + "\t" + clean(r.email) +
                "\t" + clean(r.title) + "\n";
    return atomicWrite(dir + "/pending", text, why);
}

PendingAdd addPending(const std::string& dir, PendingRequest request, int perHour, time_t now,
                      int32_t* id, std::string* why) {
    PendingLock lock;
    if (!lock.lock(dir, why)) return PendingAdd::kFailed;

    // The senders of the last hour.
    std::string text, kept;
    // A senders list that cannot be read counts as empty: the limit is lost
    // for an hour at worst, the form keeps working.
    std::string ignored;
    if (!readWholeFile(dir + "/senders", kPendingMaxBytes, &text, &ignored)) text.clear();
    std::istringstream lines(text);
    std::string line;
    int sent = 0;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || !digitsOnly(line.substr(0, tab))) continue;
        const long long when = std::stoll(line.substr(0, tab));
        if (when <= static_cast<long long>(now) - 3600 || when > static_cast<long long>(now))
            continue;
        kept += line + "\n";
        if (line.substr(tab + 1) == request.sender) ++sent;
    }
    if (sent >= perHour) return PendingAdd::kLimited;

    PendingFile f;
    if (!readPending(dir, &f, why)) return PendingAdd::kFailed;
    for (const PendingRequest& r : f.requests)
        if (duplicateKey(r.url) == duplicateKey(request.url)) {
            *id = r.id;
            return PendingAdd::kDuplicate;
        }
    request.id = f.nextId++;
    request.time = now;
    f.requests.push_back(request);
    kept += std::to_string(static_cast<long long>(now)) + "\t" + clean(request.sender) + "\n";
    if (!atomicWrite(dir + "/senders", kept, why) || !writePending(dir, f, why))
        return PendingAdd::kFailed;
    *id = request.id;
    return PendingAdd::kStored;
}

}  // namespace gr
