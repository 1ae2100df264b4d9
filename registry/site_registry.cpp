// Reading, writing and locking the site registry conf/sites. The format is
// described in the header; parsing is strict, because the builder must never
// rate from a registry it half understood.
#include "registry/site_registry.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/atomic_write.h"
#include "common/calendar_days.h"
#include "common/whole_file.h"

namespace gr {

namespace {

// Converts the registry between its text and a Registry in memory, and finds and inserts sites in
// it. An edit takes the RegistryLock, reads, changes the sites and writes, all under that lock.
// Reading goes through parseRegistry, which fills a local Registry and hands it over only when the
// whole text was accepted; writing goes through formatRegistry, which picks the version from the
// content. The ascending order of identifiers is shared by all of this: the parser enforces it,
// the binary searches rely on it and insertSite keeps it.
constexpr std::string_view kVersionWord = "rating-sites";
constexpr std::string_view kNextWord = "next";
// Every record of the highest identifier at its longest (the address, the
// e-mail address and the title at kSiteTextBytes each) fits well below this.
constexpr size_t kRegistryMaxBytes = size_t{1} << 29;

// A whole decimal number of the text, or false.
bool wholeNumber(std::string_view text, int64_t* out) {
    // Success needs the number to reach the end of the text, so "12x" and " 12" fail, and so does
    // a value beyond 64 bits. A minus sign is accepted, so callers check the range themselves.
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, *out);
    return ec == std::errc() && p == end;
}

std::string lineError(int line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

constexpr int kMaxFields = 9;

// Splits one record line at tabs into exactly n fields (7 in version 1, 9
// in version 2).
bool splitRecord(std::string_view line, std::string_view fields[kMaxFields], int n) {
    // Takes n - 1 fields, each ended by a tab; what remains is the last field and may hold no
    // further tab. Empty fields count, so a missing e-mail address still needs its tab. The views
    // point into the line's text and are valid only as long as it is.
    for (int i = 0; i < n - 1; ++i) {
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return false;
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    if (line.find('\t') != std::string_view::npos) return false;
    fields[n - 1] = line;
    return true;
}

// True when a site needs the fields of version 2.
bool needsVersion2(const RegisteredSite& s) {
    // A new field that version 1 cannot hold must be added to this test, or formatRegistry would
    // drop it silently.
    return s.suspended || !s.description.empty();
}

bool hasControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// A small state machine over lines: first the version, then the next identifier, then records and
// comments. The version decides how many fields a record has. At the first bad line it returns
// false with *out untouched.
bool parseRegistry(const std::string& text, Registry* out, std::string* why) {
    Registry r;
    std::string_view rest(text);
    int lineNumber = 0;
    bool sawVersion = false, sawNext = false;
    int64_t version = 0;
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        // Each line must end in a newline, so a file cut off in its last record is noticed even if
        // the remainder would read as a record. The line is not counted yet, hence the + 1.
        if (eol == std::string_view::npos) {
            *why = lineError(lineNumber + 1, "the file ends inside a line");
            return false;
        }
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 1);
        ++lineNumber;
        if (!sawVersion) {
            // The size test comes before the index, so that the byte after the word exists and at
            // least one digit can follow the blank.
            if (!line.starts_with(kVersionWord) || line.size() <= kVersionWord.size() + 1 ||
                line[kVersionWord.size()] != ' ' ||
                !wholeNumber(line.substr(kVersionWord.size() + 1), &version)) {
                *why = lineError(lineNumber, "not a site registry (no \"rating-sites\" line)");
                return false;
            }
            if (version < 1 || version > kRegistryVersion) {
                *why = lineError(lineNumber, "registry version " + std::to_string(version) +
                                                 " is not known here (only 1 to " +
                                                 std::to_string(kRegistryVersion) + ")");
                return false;
            }
            sawVersion = true;
            continue;
        }
        if (!sawNext) {
            int64_t next = 0;
            // The upper bound is one above the last identifier: that value stands for a registry
            // in which the last one has been given.
            if (!line.starts_with(kNextWord) || line.size() <= kNextWord.size() + 1 ||
                line[kNextWord.size()] != ' ' ||
                !wholeNumber(line.substr(kNextWord.size() + 1), &next) || next < 1 ||
                next > kLastSiteId + 1) {
                *why = lineError(lineNumber, "expected \"next <identifier>\"");
                return false;
            }
            r.nextId = static_cast<int32_t>(next);
            sawNext = true;
            continue;
        }
        // Comments are recognised only from the third line on; before that the version and next
        // lines are required in their places. An empty line is no comment and fails as a record.
        if (line.starts_with("#")) continue;
        std::string_view f[kMaxFields];
        if (!splitRecord(line, f, version == 1 ? 7 : 9)) {
            *why = lineError(lineNumber, version == 1 ? "a record has seven tab-separated fields"
                                                      : "a record has nine tab-separated fields");
            return false;
        }
        RegisteredSite s;
        int64_t id = 0, category = 0;
        if (!wholeNumber(f[0], &id) || id < 1 || id > kLastSiteId) {
            *why = lineError(lineNumber, "bad identifier");
            return false;
        }
        // Strictly ascending, which refuses duplicates as well and gives findSite the order its
        // binary search needs.
        if (!r.sites.empty() && id <= r.sites.back().id) {
            *why = lineError(
                lineNumber, "identifier " + std::to_string(id) + " is not above the one before it");
            return false;
        }
        // An identifier at or above the next one would be given a second time by a later add.
        if (id >= r.nextId) {
            *why = lineError(lineNumber, "identifier " + std::to_string(id) +
                                             " is not below the next identifier");
            return false;
        }
        // The number is read in 64 bits, so the range is tested before the narrowing cast below.
        if (!wholeNumber(f[1], &category) || category < 0 || category > INT32_MAX) {
            *why = lineError(lineNumber, "bad category");
            return false;
        }
        if (f[2] != "open" && f[2] != "closed") {
            *why = lineError(lineNumber, "stats is \"open\" or \"closed\"");
            return false;
        }
        s.id = static_cast<int32_t>(id);
        s.category = static_cast<int32_t>(category);
        s.open = f[2] == "open";
        if (!parseDay(f[3], &s.registered)) {
            *why = lineError(lineNumber, "bad registration date");
            return false;
        }
        const size_t scheme = f[4].starts_with("https://") ? 8 : 7;
        if (!(f[4].starts_with("http://") || f[4].starts_with("https://")) ||
            hasControlByte(f[4]) || f[4].size() - scheme > kSiteTextBytes) {
            *why = lineError(lineNumber, "bad address");
            return false;
        }
        if (f[6].size() > kSiteTextBytes || hasControlByte(f[6])) {
            *why = lineError(lineNumber, "bad title");
            return false;
        }
        // In version 1 the last two views stay empty and the site keeps its defaults: listed,
        // without a description.
        if (version >= 2) {
            if (f[7] != "listed" && f[7] != "suspended") {
                *why = lineError(lineNumber, "state is \"listed\" or \"suspended\"");
                return false;
            }
            if (f[8].size() > kDescriptionBytes || hasControlByte(f[8])) {
                *why = lineError(lineNumber, "bad description");
                return false;
            }
            s.suspended = f[7] == "suspended";
            s.description = f[8];
        }
        s.url = f[4];
        s.email = f[5];
        s.title = f[6];
        r.sites.push_back(std::move(s));
    }
    // Reached with an empty file, or with one that stops after its version line.
    if (!sawVersion || !sawNext) {
        *why = "not a site registry: no version and next-identifier lines";
        return false;
    }
    *out = std::move(r);
    return true;
}

std::string formatRegistry(const Registry& r) {
    std::string text;
    text.reserve(64 + r.sites.size() * 96);
    // One site that needs version 2 switches the whole file, since every record must have the same
    // number of fields. When the last such site loses its suspension and description, the next
    // write goes back to version 1.
    const bool v2 = std::any_of(r.sites.begin(), r.sites.end(), needsVersion2);
    text += kVersionWord;
    text += v2 ? " 2\n" : " 1\n";
    text += kNextWord;
    text += ' ';
    text += std::to_string(r.nextId);
    text += v2 ? "\n# id\tcategory\tstats\tregistered\taddress\temail\ttitle\tstate\tdescription\n"
               : "\n# id\tcategory\tstats\tregistered\taddress\temail\ttitle\n";
    for (const RegisteredSite& s : r.sites) {
        text += std::to_string(s.id);
        text += '\t';
        text += std::to_string(s.category);
        text += s.open ? "\topen\t" : "\tclosed\t";
        text += dayText(s.registered);
        text += '\t';
        // Text fields are written as they are, without escaping. A tab or newline in one would
        // shift or split the record, so the values must have been checked before they reach this
        // point.
        text += s.url;
        text += '\t';
        text += s.email;
        text += '\t';
        text += s.title;
        if (v2) {
            text += s.suspended ? "\tsuspended\t" : "\tlisted\t";
            text += s.description;
        }
        text += '\n';
    }
    return text;
}

bool readRegistry(const std::string& path, Registry* out, std::string* why) {
    std::string text;
    bool missing = false;
    if (!readWholeFile(path, kRegistryMaxBytes, &text, why, &missing)) {
        // Only an absent file counts as empty. Other read failures are errors, since treating them
        // as an empty registry would let the next write replace the real one.
        if (!missing) return false;
        *out = Registry{};
        return true;
    }
    if (!parseRegistry(text, out, why)) {
        *why = path + ": " + *why;
        return false;
    }
    return true;
}

bool writeRegistry(const std::string& path, const Registry& r, std::string* why) {
    // Mode 0640: the registry holds the owners' e-mail addresses. Edits
    // hold the registry's lock, so one writer at a time uses the temporary name.
    const std::string text = formatRegistry(r);
    // The piece only points at the text, so the string must live until replaceFile returns.
    const FilePiece piece = {text.data(), text.size()};
    return replaceFile(path, &piece, 1, why, 0640);
}

bool RegistryLock::lock(const std::string& registryPath, std::string* why) {
    return file_.lock(registryPath + ".lock", 0640, why);
}

RegisteredSite* findSite(Registry& r, int32_t id) {
    // Finds the first site whose identifier is not below id, then checks for equality: with sites
    // 3 and 8, looking for 5 lands on 8 and gives null.
    auto it = std::lower_bound(r.sites.begin(), r.sites.end(), id,
                               [](const RegisteredSite& s, int32_t v) { return s.id < v; });
    return it != r.sites.end() && it->id == id ? &*it : nullptr;
}

const RegisteredSite* findSite(const Registry& r, int32_t id) {
    // The cast selects the other overload, which only reads; without it this function would call
    // itself. The result becomes a pointer to const again on return.
    return findSite(const_cast<Registry&>(r), id);
}

// Does not touch nextId: the caller must raise it above the new identifier, or parseRegistry
// refuses the file once written. The insertion may move the sites, so pointers from findSite are
// invalid afterwards.
void insertSite(Registry& r, const RegisteredSite& site) {
    auto it = std::lower_bound(r.sites.begin(), r.sites.end(), site.id,
                               [](const RegisteredSite& s, int32_t v) { return s.id < v; });
    r.sites.insert(it, site);
}

}  // namespace gr
