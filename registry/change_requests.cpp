// The store of the owners' address and category change requests, and the
// operator's decision on them.
#include "registry/change_requests.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/atomic_write.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/whole_file.h"
#include "rating/category_tree.h"
#include "registry/audit_log.h"
#include "registry/mail_spool.h"
#include "registry/site_input.h"
#include "registry/site_registry.h"

namespace gr {
namespace {

// Keeps owners' change requests as small text files and carries out the operator's decision on
// one. storeChange writes the lines that parse reads back, so the two must agree on every key.
// findChange is the way in for reading: waitingChanges calls it for each file name that fits,
// decideChange for its one site. decideChange takes the registry's lock itself, while storeChange
// and dropChange take none and rely on their caller for it. An approval is checked on a copy,
// written to the registry, and only then is the request dropped, audited and mailed.
constexpr const char* kHeader = "rating-change 1";
constexpr size_t kMaxBytes = 4096;  // a request is a few short lines

std::string fileOf(const std::string& dir, int32_t site) {
    return dir + "/" + std::to_string(site) + ".change";
}

// A decimal number of at most 18 digits, no sign, into *out.
bool number(const std::string& text, int64_t* out) {
    // Eighteen digits stay below 10^18, which fits int64_t, so std::stoll cannot throw
    // out_of_range. The digit test also shuts out the leading spaces and signs that stoll would
    // accept.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = std::stoll(text);
    return true;
}

// Fields may come in any order and a repeated one overwrites the earlier value; an unknown key or
// a bad value ends the parse. *r is filled line by line, so after false it may hold part of a
// request.
bool parse(const std::string& text, ChangeRequest* r, std::string* why) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return *why = "not a change request", false;
    // Presence is tracked apart from the values, because an empty url and category 0 are valid and
    // mean "unchanged"; the defaults in *r could not tell them from an absent line.
    bool site = false, owner = false, time = false, url = false, category = false;
    while (std::getline(in, line)) {
        // Only the first space splits, so a value may contain spaces. A line without one, such as
        // "url", becomes a key with an empty value, which the url branch accepts and the others
        // refuse.
        const size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp);
        const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        int64_t n = 0;
        if (key == "site" && number(value, &n) && n > 0 && n < INT32_MAX) {
            r->site = static_cast<int32_t>(n);
            site = true;
        } else if (key == "owner" && !value.empty()) {
            r->owner = value;
            owner = true;
        } else if (key == "time" && number(value, &n)) {
            r->time = n;
            time = true;
        } else if (key == "url") {
            r->url = value;
            url = true;
        } else if (key == "category" && number(value, &n) && n < INT32_MAX) {
            r->category = static_cast<int32_t>(n);
            category = true;
        } else {
            return *why = "a bad line: " + line, false;
        }
    }
    if (!site || !owner || !time || !url || !category) return *why = "a field is missing", false;
    return true;
}

}  // namespace

std::string changesDir() {
    return homePath("stat/members/changes");
}

bool storeChange(const std::string& dir, const ChangeRequest& r, std::string* why) {
    // The format is one field a line, so a line break inside owner or url would be read back as a
    // further field, for instance a second category.
    for (const std::string& v : {r.owner, r.url})
        if (v.find_first_of("\r\n") != std::string::npos)
            return *why = "a line break in a change request", false;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return *why = "cannot make " + dir + ": " + strerror(errno), false;
    const std::string text = std::string(kHeader) + "\nsite " + std::to_string(r.site) +
                             "\nowner " + r.owner + "\ntime " + std::to_string(r.time) + "\nurl " +
                             r.url + "\ncategory " + std::to_string(r.category) + "\n";
    const FilePiece piece{text.data(), text.size()};
    return replaceFile(fileOf(dir, r.site), &piece, 1, why, 0600, true);
}

bool findChange(const std::string& dir, int32_t site, ChangeRequest* r, std::string* why) {
    std::string text;
    bool missing = false;
    why->clear();
    // An absent file is the normal case of nothing waiting, so its message is cleared: callers
    // tell "none" from "unreadable" by whether *why is empty.
    if (!readWholeFile(fileOf(dir, site), kMaxBytes, &text, why, &missing)) {
        if (missing) why->clear();
        return false;
    }
    *r = ChangeRequest();
    // The site inside the file must match the one in its name, so a file copied or renamed to
    // another number is not applied to that site. parse sets *why when it fails, so an empty *why
    // here means the mismatch.
    if (!parse(text, r, why) || r->site != site) {
        if (why->empty()) *why = "a request of another site";
        *why = fileOf(dir, site) + ": " + *why;
        return false;
    }
    return true;
}

std::vector<ChangeRequest> waitingChanges(const std::string& dir) {
    std::vector<ChangeRequest> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The suffix must end the name: "7.change" has its dot at 1 and 1 + 7 is its length 8,
        // while "7.change.tmp" is 12 long and is passed over.
        const size_t dot = name.find(".change");
        int64_t site = 0;
        if (dot == std::string::npos || dot + 7 != name.size() ||
            !number(name.substr(0, dot), &site) || site <= 0 || site >= INT32_MAX)
            continue;
        ChangeRequest r;
        std::string why;
        // A request removed between readdir and this read gives false with an empty why, and is
        // skipped without a log line.
        if (findChange(dir, static_cast<int32_t>(site), &r, &why))
            out.push_back(r);
        else if (!why.empty())
            message(0, 0, "cannot read a change request: %s", why.c_str());
    }
    closedir(d);
    // readdir promises no order.
    std::sort(out.begin(), out.end(),
              [](const ChangeRequest& a, const ChangeRequest& b) { return a.site < b.site; });
    return out;
}

bool dropChange(const std::string& dir, int32_t site, std::string* why) {
    const std::string path = fileOf(dir, site);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return *why = "cannot remove " + path + ": " + strerror(errno), false;
    return true;
}

std::string categoryLabel(int32_t id) {
    const Category* c = categoryById(id);
    // The entry with id 0 is treated like a missing one, so it shows as a number and not as a
    // name.
    return c && c->id != 0 ? koi8ToUtf8(c->name_path) : "№ " + std::to_string(id);
}

std::string changeWords(const ChangeRequest& c) {
    std::string out;
    if (!c.url.empty()) out += "адрес " + c.url;
    // The comma goes in only when an address came before; a request that changes neither value
    // gives an empty string.
    if (c.category)
        out +=
            (out.empty() ? "" : ", ") + std::string("раздел «") + categoryLabel(c.category) + "»";
    return out;
}

std::string changeLog(const ChangeRequest& c) {
    std::string out;
    if (!c.url.empty()) out += "address " + c.url;
    if (c.category)
        out += (out.empty() ? "" : ", ") + std::string("category ") + std::to_string(c.category);
    return out;
}

ChangeOutcome decideChange(const ChangePlaces& places, int32_t id, bool approve,
                           const std::string& reason, std::string_view who, std::string_view from,
                           time_t now) {
    ChangeOutcome out;
    // Locking before the read means the registry written back below is built on contents no other
    // holder of the lock can replace meanwhile.
    RegistryLock lock;
    Registry registry;
    if (!lock.lock(places.registry, &out.why) ||
        !readRegistry(places.registry, &registry, &out.why))
        return out.verdict = ChangeVerdict::kUnavailable, out;
    // c refers into the outcome, so whatever findChange loads is also what the caller gets back,
    // for refused approvals too.
    ChangeRequest& c = out.request;
    std::string why;
    if (!findChange(places.changes, id, &c, &why)) {
        if (!why.empty()) message(0, 0, "cannot read a change request: %s", why.c_str());
        return out.verdict = ChangeVerdict::kNone, out;
    }
    RegisteredSite* site = findSite(registry, id);
    if (!site) {
        // With its site gone the request can never be applied, so it is removed whether the
        // operator approved or rejected.
        if (!dropChange(places.changes, id, &why)) message(0, 0, "%s", why.c_str());
        return out.verdict = ChangeVerdict::kSiteGone, out;
    }
    const std::string to = site->email.empty() ? c.owner : site->email;
    // Copied now because an approval overwrites the site's url below, and the mail names the old
    // address in both cases.
    out.oldUrl = site->url;
    if (approve) {
        // The checks work on a copy, so a return from any of them leaves both the registry and the
        // waiting request as they were.
        RegisteredSite changed = *site;
        if (!c.url.empty()) {
            if (!normaliseAddress(c.url, &changed.url, &why))
                return out.verdict = ChangeVerdict::kBadAddress, out;
            // The site itself is left out, or a new address with the same duplicateKey as its
            // present one would be reported as taken by itself.
            for (const RegisteredSite& other : registry.sites)
                if (other.id != id && duplicateKey(other.url) == duplicateKey(changed.url)) {
                    out.other = other.id;
                    return out.verdict = ChangeVerdict::kTaken, out;
                }
        }
        if (c.category) {
            const Category* k = categoryById(c.category);
            if (!k || k->id == 0) return out.verdict = ChangeVerdict::kBadCategory, out;
            changed.category = c.category;
        }
        *site = changed;
        // The registry is written before the request is dropped: if the write fails, or the
        // process stops in between, the request is still there to decide again.
        if (!writeRegistry(places.registry, registry, &out.why))
            return out.verdict = ChangeVerdict::kFailed, out;
    }
    if (!dropChange(places.changes, id, &why)) message(0, 0, "%s", why.c_str());
    const std::string number = std::to_string(id);
    audit(places.audit, now, who, from,
          (approve ? "approve change of site " : "reject change of site ") + number + ": " +
              (approve ? changeLog(c) : reason));
    if (!to.empty()) {
        MailMessage m;
        m.from = places.mailFrom;
        m.to = to;
        m.subject = approve ? "Изменение сайта принято" : "Изменение сайта отклонено";
        m.body = approve ? "Здравствуйте!\n\nИзменение сайта № " + number + " (" + out.oldUrl +
                               ") принято: " + changeWords(c) +
                               ".\nВ рейтинге оно появится после ближайшей сборки.\n"
                         : "Здравствуйте!\n\nЗаявка на изменение сайта № " + number + " (" +
                               out.oldUrl + ": " + changeWords(c) +
                               ") отклонена; сайт остаётся с прежними адресом и "
                               "разделом.\nПричина: " +
                               reason + "\n";
        if (!spoolMail(places.mail, m, now, m.from.substr(m.from.find('@') + 1), &why))
            message(0, 0, "cannot spool a mail to %s: %s", to.c_str(), why.c_str());
    }
    return out.verdict = ChangeVerdict::kDecided, out;
}

}  // namespace gr
