// The banner library of this build: reads the banner map, a KOI8-R text file
// of one banner per line (slot, tab, id, tab, HTML), into the client record,
// reads it again when the file changes, and answers banner requests from it.
// The client record owns the map text; nothing else keeps state.
#include "advert/banner_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/dir_watch.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"

namespace {

// One line of the map, split into its fields.
struct BannerLine {
    unsigned int slot;
    unsigned int id;
    const char* html;  // points into the map text, not terminated
    size_t length;
};

enum LineKind { kSkipped, kBanner, kMalformed };

// Reads the decimal number at `p` up to `stop`: 1 to 10 digits whose value
// lies in 1 to UINT_MAX. Slot and id 0 are never stored: a request for id 0
// means "the slot's first banner", and slot 0 cannot be asked for.
bool readNumber(const char*& p, const char* end, char stop, unsigned int* out) {
    unsigned long long value = 0;
    const char* start = p;
    while (p < end && *p >= '0' && *p <= '9') {
        if (p - start == 10) return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        ++p;
    }
    if (p == start || p == end || *p != stop || value == 0 || value > UINT_MAX) return false;
    ++p;
    *out = static_cast<unsigned int>(value);
    return true;
}

// Classifies one line (without its newline). Blank lines and comments are
// skipped; a line with a NUL byte is malformed, since the HTML could not be
// handed on whole as a C string.
LineKind parseLine(const char* line, size_t length, BannerLine* out) {
    if (length > 0 && line[length - 1] == '\r') --length;
    size_t i = 0;
    while (i < length && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == length || line[0] == '#') return kSkipped;
    if (memchr(line, 0, length)) return kMalformed;
    const char* p = line;
    const char* end = line + length;
    if (!readNumber(p, end, '\t', &out->slot) || !readNumber(p, end, '\t', &out->id))
        return kMalformed;
    out->html = p;
    out->length = static_cast<size_t>(end - p);
    return kBanner;
}

// Steps through the map text one line at a time. Returns false at the end.
bool nextLine(const char*& p, const char* end, const char** line, size_t* length) {
    if (p >= end) return false;
    const char* newline = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = newline ? newline : end;
    *line = p;
    *length = static_cast<size_t>(stop - p);
    p = newline ? newline + 1 : end;
    return true;
}

// Forgets the loaded map; the path and the modification time stay.
void dropMap(vantor_client* clnt) {
    if (clnt->map) GR_FREE(clnt->map);
    clnt->map = nullptr;
    clnt->fmap = 0;
    clnt->lmap = 0;
}

// Counts the banners and checks every line once, so that a damaged map is
// reported when it is read and never while pages are served.
void checkMap(const vantor_client* clnt) {
    const char* p = clnt->map;
    const char* end = clnt->map + clnt->lmap;
    const char* line;
    size_t length;
    int number = 0, banners = 0, malformed = 0, first = 0;
    BannerLine banner;
    while (nextLine(p, end, &line, &length)) {
        ++number;
        LineKind kind = parseLine(line, length, &banner);
        if (kind == kBanner) ++banners;
        if (kind == kMalformed && malformed++ == 0) first = number;
    }
    if (malformed)
        gr::message(0, 0, "banner map %s: %d malformed lines skipped, the first is line %d",
                    clnt->path, malformed, first);
    gr::message(1, 0, "Banner map %s: %d banners", clnt->path, banners);
}

// Reads the file that `st` describes into the record. The map is a private
// copy rather than a mapping of the file: an operator who rewrites the file
// in place would otherwise shorten it under a reader, which then faults.
// The modification time is kept even on failure, so that a bad file is
// reported once and tried again only when it changes.
int loadMap(vantor_client* clnt, const struct stat& st) {
    clnt->tmap = st.st_mtime;
    if (!S_ISREG(st.st_mode)) return gr::message(0, 0, "banner map %s is not a file", clnt->path);
    if (st.st_size >= INT_MAX) return gr::message(0, 0, "banner map %s is too large", clnt->path);
    int fd = open(clnt->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return gr::message(0, 1, "cannot open banner map %s", clnt->path);
    size_t size = static_cast<size_t>(st.st_size);
    char* text = static_cast<char*>(GR_MALLOC(size + 1));
    if (!text) {
        close(fd);
        return 0;
    }
    // A file that shrank since stat simply gives a shorter map.
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, text + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            gr::message(0, 1, "cannot read banner map %s", clnt->path);
            close(fd);
            GR_FREE(text);
            return 0;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text[got] = 0;
    clnt->map = text;
    clnt->lmap = static_cast<int>(got);
    clnt->fmap = 1;
    checkMap(clnt);
    return 1;
}

}  // namespace

extern "C" {

int vantor_init(vantor_client* clnt) {
    if (!clnt) return 0;
    dropMap(clnt);
    clnt->tmap = 0;
    clnt->path[0] = 0;
    std::string path = gr::homePath("conf/banners");
    // A cut path would name another file; better no map at all.
    if (path.size() >= sizeof clnt->path)
        return gr::message(0, 0, "banner map path is too long: %s", path.c_str());
    memcpy(clnt->path, path.c_str(), path.size() + 1);
    struct stat st;
    if (stat(clnt->path, &st) != 0)
        return gr::message(0, 1, "cannot open banner map %s", clnt->path);
    return loadMap(clnt, st);
}

namespace {

// Every banner of every page asks whether the map changed. A watch of the
// map's directory answers most of those asks without a status call; the
// record and the map time of the last full check must also be the same.
gr::DirectoryWatch mapWatch;
const vantor_client* mapChecked = nullptr;
time_t mapTimeChecked = 0;
int mapLoadedChecked = 0;

// The map's status, the file read again when it changed (or when forced).
int remapByStatus(vantor_client* clnt, int force, bool* statOk) {
    struct stat st;
    *statOk = stat(clnt->path, &st) == 0;
    if (!*statOk) {
        // Reported once, when the file goes; while it stays away tmap is 0
        // and every later call is silent.
        if (clnt->fmap || clnt->tmap) {
            gr::message(0, 1, "cannot stat banner map %s", clnt->path);
            dropMap(clnt);
            clnt->tmap = 0;
        }
        return 0;
    }
    if (!force && st.st_mtime == clnt->tmap) return 0;
    dropMap(clnt);
    return loadMap(clnt, st);
}

}  // namespace

int vantor_remap(vantor_client* clnt, int force) {
    if (!clnt || !clnt->path[0]) return 0;
    char dir[sizeof clnt->path];
    const char* slash = strrchr(clnt->path, '/');
    size_t dirLength = slash ? static_cast<size_t>(slash - clnt->path) : 0;
    memcpy(dir, clnt->path, dirLength);
    dir[dirLength] = 0;
    if (!force && clnt == mapChecked && clnt->tmap == mapTimeChecked &&
        clnt->fmap == mapLoadedChecked && dirLength > 0 && mapWatch.quiet(dir))
        return 0;
    if (dirLength > 0) mapWatch.arm(dir);
    bool statOk = false;
    int result = remapByStatus(clnt, force, &statOk);
    mapWatch.checked(statOk && dirLength > 0);
    mapChecked = clnt;
    mapTimeChecked = clnt->tmap;
    mapLoadedChecked = clnt->fmap;
    return result;
}

int fill_mask(vantor_mask* mask, vantor_client* clnt, vantor_proc proc, void* param) {
    (void)clnt;
    if (!mask) return 0;
    memset(mask, 0, sizeof *mask);
    if (!proc) return 0;
    char* address = proc("ENV", "REMOTE_ADDR", param, nullptr, nullptr);
    if (!address) return 0;
    snprintf(mask->mask, sizeof mask->mask, "%s", address);
    struct in_addr ip;
    if (inet_pton(AF_INET, address, &ip) == 1) mask->ip = ntohl(ip.s_addr);
    // "ENV" answers come from kesto_my_malloc.
    kesto_my_free(address);
    return 1;
}

int get_banner(unsigned int slot, unsigned int id, vantor_mask* mask, vantor_client* clnt,
               char* result, int max_size, vantor_proc proc, void* param) {
    (void)mask;
    (void)proc;
    (void)param;
    if (!clnt || !clnt->fmap || !clnt->map || !result || max_size < 1) return 0;
    const char* p = clnt->map;
    const char* end = clnt->map + clnt->lmap;
    const char* line;
    size_t length;
    BannerLine banner;
    while (nextLine(p, end, &line, &length)) {
        if (parseLine(line, length, &banner) != kBanner || banner.slot != slot) continue;
        if (id != 0 && banner.id != id) continue;
        size_t n = banner.length < static_cast<size_t>(max_size - 1)
                       ? banner.length
                       : static_cast<size_t>(max_size - 1);
        memcpy(result, banner.html, n);
        result[n] = 0;
        return 1;
    }
    return 0;
}

void* kesto_my_malloc(size_t size, const char* file, int line) {
    return gr::malloc_wrapper(size, file, line);
}

void kesto_my_free(void* block) {
    if (block) GR_FREE(block);
}

}  // extern "C"
