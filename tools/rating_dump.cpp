// rating-dump: shows an operator what the service will read from a home
// directory: the category tree with its site counts, a category ranking file
// (its totals and the first identifiers of one block) and the record of one
// site, with Russian text converted to UTF-8 for the terminal.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/command_line.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/settings.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"

namespace {

// The command line is parsed by main, which picks one of three read-only dumps and returns that
// dump's status as the exit status. The home directory has to be installed with overrideSettings
// before a dump starts, because the dumps build their paths with gr::homePath. The category dump
// decodes the binary ranking file itself, while the tree and site dumps rely on the gr readers.
// Results go to standard output; fail and usage report problems and supply the status to return.
const char* const kUsage =
    "usage: rating-dump --home DIR tree\n"
    "       rating-dump --home DIR category ID [--period P] [--sort S] [--first K]\n"
    "       rating-dump --home DIR site ID\n"
    "  P is Today, Week, Month or Average; S is Hosts, Hits or ABC (default Today, Hosts);\n"
    "  K identifiers of that block are listed (default 20).\n";

int fail(const std::string& why) {
    fprintf(stderr, "rating-dump: %s\n", why.c_str());
    return gr::kFailureStatus;
}

int usage(const std::string& why) {
    return gr::usageError("rating-dump", kUsage, why);
}

// A null pointer gives an empty string, so callers can pass a text field without checking it
// first.
std::string utf8(const char* koi8) {
    return gr::koi8ToUtf8(koi8 ? koi8 : "");
}

// The match is exact and case-sensitive. The position found serves directly as the period or sort
// number in block offsets, and -1 means the name is not in the table.
int indexOf(const char* name, const char* const* table, int size) {
    for (int i = 0; i < size; ++i)
        if (strcmp(name, table[i]) == 0) return i;
    return -1;
}

int dumpTree() {
    if (!gr::loadCategories()) return fail("cannot load " + gr::homePath("conf/categories"));
    printf("%-6s %-5s %-6s %-6s %-40s %s\n", "id", "level", "parent", "sites", "nick_path",
           "name_path");
    for (int i = 0; i < gr::nOfCategories; ++i) {
        gr::Category& c = gr::cats[i];
        int sites = 0;
        // An unreadable count prints as "?" and the dump goes on; printing 0 would look like an
        // empty category.
        std::string count = gr::readCategorySiteCount(c.id, &sites) ? std::to_string(sites) : "?";
        printf("%-6d %-5d %-6d %-6s %-40s %s\n", c.id, c.level, c.parent, count.c_str(),
               c.nick_path, utf8(c.name_path).c_str());
    }
    return 0;
}

int dumpCategory(int id, int period, int sortOrder, long first) {
    std::string path = gr::homePath(("stat/rating/category-" + std::to_string(id)).c_str());
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return fail("cannot open " + path + ": " + strerror(errno));
    struct stat st;
    int32_t n = 0;
    if (fstat(fileno(f), &st) != 0 || fread(&n, 4, 1, f) != 1) {
        fclose(f);
        return fail(path + " is malformed: too short to hold its site count");
    }
    // The sign is tested first, so a negative count is refused before any size is worked out from
    // it. Only a file that is too short is refused; extra bytes at the end pass.
    if (n < 0 || st.st_size < gr::categoryFileBytes(n)) {
        fclose(f);
        return fail(path + " is malformed: " + std::to_string(n) + " sites need " +
                    std::to_string(gr::categoryFileBytes(n)) + " bytes, the file has " +
                    std::to_string(st.st_size));
    }
    printf("%s\nN %d\n", path.c_str(), n);
    printf("%-3s %-8s %-6s %12s %12s\n", "k", "period", "sort", "hits", "hosts");
    for (int k = 0; k < gr::kRatingBlocks; ++k) {
        int32_t totals[2] = {0, 0};
        // Blocks are numbered period by period with three sort orders each, so k = 7 is period 2,
        // sort order 1. Each block starts with two 4-byte totals, hits and then hosts.
        if (fseek(f, static_cast<long>(gr::categoryBlockOffset(n, k / 3, k % 3)), SEEK_SET) != 0 ||
            fread(totals, 4, 2, f) != 2) {
            fclose(f);
            return fail("cannot read " + path);
        }
        printf("%-3d %-8s %-6s %12d %12d\n", k, gr::ratings[k / 3], gr::sorts[k % 3], totals[0],
               totals[1]);
    }
    // Capped at the file's site count, so the listing does not run past this block's identifiers:
    // with 12 sites and the default 20, it shows 12.
    long shown = std::min<long>(first, n);
    printf("first %ld of %s/%s:", shown, gr::ratings[period], gr::sorts[sortOrder]);
    // The 8 bytes skipped are the block's two totals; the identifiers follow them.
    fseek(f, static_cast<long>(gr::categoryBlockOffset(n, period, sortOrder)) + 8, SEEK_SET);
    for (long i = 0; i < shown; ++i) {
        int32_t site = 0;
        if (fread(&site, 4, 1, f) != 1) {
            fclose(f);
            return fail("cannot read " + path);
        }
        printf("%s%d", i % 10 ? " " : "\n  ", site);
    }
    printf("\n");
    fclose(f);
    return 0;
}

// The first index is the level, the second the period and the last picks hosts (0) or hits (1).
// The array has four levels, of which the first three are printed.
void printRanks(const char* label, const uint16_t (&p)[4][4][2]) {
    printf("%s", label);
    for (int l = 0; l < 3; ++l) {
        printf(" L%d:", l);
        for (int r = 0; r < 4; ++r) printf(" %u/%u", p[l][r][0], p[l][r][1]);
    }
    printf("\n");
}

int dumpSite(long id) {
    std::string path = gr::homePath("stat/rating/pages");
    FCGI_FILE* f = FCGI_fopen(path.c_str(), "r");
    if (!f) return fail("cannot open " + path + ": " + strerror(errno));
    gr::SiteInfo s;
    int found = gr::getIDInfo(static_cast<int>(id), &s, f);
    // Closed before the result is tested, so the found and not-found paths both release the file.
    FCGI_fclose(f);
    if (!found) return fail("site " + std::to_string(id) + ": no record in " + path);
    // Bit 0 means open and bit 1 means new, so flags 3 prints "open, new".
    printf("id %d\ncategory %d\nflags %u (%s%s)\n", s.id, s.category_id, s.flags,
           s.flags & 1 ? "open" : "closed", s.flags & 2 ? ", new" : "");
    printf("title %s\nurl %s\n", utf8(s.title).c_str(), s.url);
    // Today's hosts word also carries the page count in its top 12 bits. The unsigned cast keeps a
    // set high bit from turning the shifted result negative. For example, 0x00500064 holds 5 pages
    // and 100 hosts.
    printf("pages %d\n", static_cast<int>(static_cast<uint32_t>(s.values[0][0]) >> 20));
    printf("%-8s %10s %10s %10s %10s\n", "period", "hosts", "hits", "old hosts", "old hits");
    for (int r = 0; r < 4; ++r) {
        // Only the Today word is packed, so only it is masked to its low 20 bits; the other
        // periods use the whole word for hosts.
        int hosts = r == 0 ? (s.values[0][0] & 0xFFFFF) : s.values[r][0];
        int oldHosts = r == 0 ? (s.old_values[0][0] & 0xFFFFF) : s.old_values[r][0];
        printf("%-8s %10d %10d %10d %10d\n", gr::ratings[r], hosts, s.values[r][1], oldHosts,
               s.old_values[r][1]);
    }
    printRanks("positions (hosts/hits, Today..Average)", s.positions);
    printRanks("old positions", s.old_positions);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Help is looked for among all arguments before anything else is checked, so it works even on
    // an otherwise wrong command line.
    for (int k = 1; k < argc; ++k) {
        if (strcmp(argv[k], "--help") == 0 || strcmp(argv[k], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    std::string home;
    int i = 1;
    // Each pass consumes an option and its value; when --home is repeated, the last one wins.
    for (; i + 1 < argc && strcmp(argv[i], "--home") == 0; i += 2) home = argv[i + 1];
    if (i < argc && argv[i][0] == '-') return usage(std::string("unknown option ") + argv[i]);
    if (i >= argc) return usage("nothing to show");
    gr::errorLog = nullptr;  // the readers' messages go to standard error
    // Starts from the current settings and replaces only the home, so without --home the
    // configured directory is used.
    gr::Settings s = gr::settings();
    if (!home.empty()) s.home = home;
    gr::overrideSettings(s);

    std::string what = argv[i++];
    if (what == "tree") {
        if (i != argc) return usage("tree takes no arguments");
        return dumpTree();
    }
    long id = 0;
    if (what != "category" && what != "site") return usage("unknown request " + what);
    // The upper bounds keep the identifier within an int, so the later casts lose nothing.
    if (i >= argc ||
        !gr::parseNumber(argv[i], 0, what == "site" ? gr::kLastSiteId : 2147483647L, &id))
        return usage(what + " needs an identifier" +
                     (what == "site" ? " from 1 to " + std::to_string(gr::kLastSiteId) : ""));
    ++i;
    if (what == "site") {
        if (i != argc) return usage("site takes one identifier");
        return dumpSite(id);
    }
    int period = 0, sortOrder = 0;
    long first = 20;
    for (; i < argc; i += 2) {
        std::string opt = argv[i];
        if (!gr::isOneOf(opt, {"--period", "--sort", "--first"}))
            return usage("unknown option " + opt);
        if (i + 1 >= argc) return usage(opt + " needs a value");
        const char* v = argv[i + 1];
        // The assignment sits inside the test: an unknown name stores -1, fails the comparison and
        // falls through to the usage error below, so a negative index never reaches dumpCategory.
        if (opt == "--period" && (period = indexOf(v, gr::ratings, gr::kPeriods)) >= 0) continue;
        if (opt == "--sort" && (sortOrder = indexOf(v, gr::sorts, gr::kSorts)) >= 0) continue;
        if (opt == "--first" && gr::parseNumber(v, 0, 1L << 30, &first)) continue;
        return usage(opt == "--period"
                         ? std::string("--period takes Today, Week, Month or Average, not ") + v
                     : opt == "--sort" ? std::string("--sort takes Hosts, Hits or ABC, not ") + v
                                       : std::string("--first takes a whole number, not ") + v);
    }
    return dumpCategory(static_cast<int>(id), period, sortOrder, first);
}
