// rating-sites: the operator's tool for the site registry conf/sites. Every
// edit takes the registry's lock, reads it, checks the whole change and
// writes the new registry by rename; a change with any bad field writes
// nothing.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/calendar_days.h"
#include "common/command_line.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/settings.h"
#include "rating/category_tree.h"
#include "registry/account_verbs.h"
#include "registry/audit_log.h"
#include "registry/change_verbs.h"
#include "registry/counter_code.h"
#include "registry/mail_spool.h"
#include "registry/pending_verbs.h"
#include "registry/site_input.h"
#include "registry/site_registry.h"

namespace {

using gr::RegisteredSite;
using gr::Registry;

// Shown whole by --help and handed to usageError and to the verbs kept in other files, so a new
// command or field has to be described here as well as handled below.
const char* const kUsage =
    "usage: rating-sites [--home DIR] COMMAND ...\n"
    "  add --url U --title T --category KEY|ID [--closed] [--email E]\n"
    "        register a site; prints its identifier and the counter snippet for its pages\n"
    "  set ID FIELD=VALUE...\n"
    "        change fields: url, title, category, stats (open or closed), email,\n"
    "        registered (YYYY-MM-DD), description, state (listed or suspended: a suspended\n"
    "        site is left out of every rating from the next build)\n"
    "  remove ID\n"
    "        the site leaves the rating at the next build; its identifier is never given again\n"
    "  list [--category KEY|ID]\n"
    "        every site, or those of a category and the categories below it:\n"
    "        id, category, stats, registered, address, e-mail, title (tab-separated, UTF-8)\n"
    "  import FILE\n"
    "        add the sites of a tab-separated UTF-8 file, keeping their identifiers:\n"
    "        id, category KEY|ID, address, title[, open|closed[, YYYY-MM-DD[, e-mail]]]\n"
    "  pending\n"
    "        the requests of the join form (stat/join/pending): number, time, sender,\n"
    "        category, address, e-mail, title (tab-separated, UTF-8)\n"
    "  approve N\n"
    "        register request N as add does (printing its snippet) and drop it\n"
    "  reject N\n"
    "        drop request N\n"
    "  changes\n"
    "        the owners' waiting address and category change requests: site, since,\n"
    "        account, present address and category, asked address and category\n"
    "        (- when it stays; tab-separated)\n"
    "  change approve SITE | change reject SITE --reason TEXT\n"
    "        apply site SITE's change request, or refuse it; the owner is mailed\n"
    "        either way (the reason too), as from the moderation page\n"
    "  account add EMAIL | operator add EMAIL | account password EMAIL\n"
    "        a member account (the owner of the sites whose e-mail is EMAIL) or an\n"
    "        operator's, or a new password; the password comes from standard input\n"
    "  --help\n"
    "Titles are UTF-8 and stored in KOI8-R (at most 100 bytes); addresses are http or\n"
    "https (international host names are stored in punycode). The home is --home, else\n"
    "RATING_HOME, else the account's home directory; the registry is conf/sites in it and\n"
    "the categories come from conf/categories. The snippet that add prints is\n"
    "counter/snippet.html with the site's number, the counter's address\n"
    "(RATING_COUNTER_NAME, else RATING_SERVER_NAME) and the catalogue's\n"
    "(RATING_SERVER_NAME) put in: a host name is an https address, a value\n"
    "with http:// or https:// is taken as it is.\n";

// For work that could not be done. The result is never 0, so a command that returns it gets no
// line in the audit log from main.
int fail(const std::string& why) {
    fprintf(stderr, "rating-sites: %s\n", why.c_str());
    return gr::kFailureStatus;
}

// For a command line that is wrong in form; a well-formed one whose values are refused mostly goes
// to fail instead.
int usage(const std::string& why) {
    return gr::usageError("rating-sites", kUsage, why);
}

// The category of KEY (its URL key, such as news-sport) or ID. The root
// holds no sites. Sets *id, or returns false with the reason in *why.
[[nodiscard]] bool resolveCategory(const std::string& text, int32_t* id, std::string* why) {
    const std::string bad = "category: ";
    // The comma operator sets *why first and then makes false the returned value; the same form is
    // used for the short error returns below.
    if (text.empty()) return *why = bad + "empty", false;
    // Text made only of digits is taken as an identifier and is never looked up as a key.
    bool digits = text.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        // At most nine digits keeps atoi within a 32-bit int: 999999999 still fits, while a
        // ten-digit number might not.
        if (text.size() > 9 || !gr::categoryById(atoi(text.c_str())))
            return *why = bad + "no category with identifier " + text, false;
        *id = atoi(text.c_str());
    } else {
        // The full path key is tried first. Only when it finds nothing does the loop below look at
        // the categories' own keys, so a path key always wins over another category's own key.
        int found = gr::categoryIdByNick(text.c_str());
        // A category's own key names it too, when no other category has it
        // (biz for sport-biz); the path key is needed only to choose.
        std::string same;
        // The loop does not stop at the first match, because a second one makes the key ambiguous.
        // With one match, same holds its path key at the end; with two, the error names both.
        for (int i = 0; found < 0 && i < gr::nOfCategories; ++i)
            if (gr::cats[i].id != 0 && text == gr::cats[i].nick) {
                if (!same.empty()) {
                    *why = bad + "several categories have the key " + text + " (" + same + ", " +
                           gr::cats[i].nick_path + "): name one by its path key or identifier";
                    return false;
                }
                same = gr::cats[i].nick_path;
            }
        // Turns the single match back into an identifier through its path key.
        if (found < 0 && !same.empty()) found = gr::categoryIdByNick(same.c_str());
        if (found < 0) return *why = bad + "no category with key " + text, false;
        *id = found;
    }
    // Tested after both kinds of lookup, so the root is refused however it was named: 0 and 00
    // both parse to it.
    if (*id == 0) {
        *why = bad + "the whole catalogue holds no sites of its own; name a category";
        return false;
    }
    return true;
}

// A whole decimal identifier 1 to 699,999, or 0.
int32_t parseId(const std::string& text) {
    // Signs, spaces and empty text all give 0. Leading zeros count towards the six characters:
    // 000123 is 123, but 0000123 is refused. The length limit also keeps atoi from overflowing.
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    int v = atoi(text.c_str());
    return v >= 1 && v <= gr::kLastSiteId ? v : 0;
}

// Another site of the registry with the same address, or 0.
int32_t duplicateOf(const Registry& r, const std::string& url, int32_t except) {
    // Compares the keys that duplicateKey makes, not the stored addresses, so two spellings with
    // one key count as the same site. set passes the site's own identifier as except, or a site
    // would be a duplicate of itself; add passes 0, which parseId never accepts as an identifier.
    const std::string key = gr::duplicateKey(url);
    for (const RegisteredSite& s : r.sites)
        if (s.id != except && gr::duplicateKey(s.url) == key) return s.id;
    return 0;
}

std::string duplicateError(int32_t other) {
    return "address: already registered as site " + std::to_string(other);
}

// Applies "field=value" to *s; false with the reason in *why.
[[nodiscard]] bool applyField(RegisteredSite* s, const std::string& assignment, std::string* why) {
    // Splits at the first equals sign only, so a value may contain more of them: description=a=b
    // gives the field description and the value a=b.
    size_t eq = assignment.find('=');
    if (eq == std::string::npos) return *why = "expected FIELD=VALUE, got " + assignment, false;
    std::string field = assignment.substr(0, eq), value = assignment.substr(eq + 1);
    // Only the form of the address is checked here. Whether another site already has it needs the
    // whole registry, so set and import test that themselves.
    if (field == "url") return gr::normaliseAddress(value, &s->url, why);
    if (field == "title") {
        if (value.find_first_not_of(" \t") == std::string::npos)
            return *why = "title: empty; every site needs one, as on the join form", false;
        return gr::checkTitle(value, &s->title, why);
    }
    if (field == "category") return resolveCategory(value, &s->category, why);
    if (field == "email") {
        // The address is checked before it is stored, so a refused one leaves s->email as it was.
        if (!gr::checkEmail(value, why)) return false;
        s->email = value;
        return true;
    }
    if (field == "stats") {
        // Only these two exact words pass; without the test, any misspelling of open would quietly
        // close the statistics.
        if (value != "open" && value != "closed") return *why = "stats: open or closed", false;
        s->open = value == "open";
        return true;
    }
    if (field == "registered") {
        if (!gr::parseDay(value, &s->registered))
            return *why = "registered: expected a date YYYY-MM-DD", false;
        return true;
    }
    if (field == "description") return gr::checkDescription(value, &s->description, why);
    if (field == "state") {
        if (value != "listed" && value != "suspended")
            return *why = "state: listed or suspended", false;
        s->suspended = value == "suspended";
        return true;
    }
    *why = "no field " + field +
           " (url, title, category, stats, email, registered, description, state)";
    return false;
}

// What one run of the program works on. main sets path before any command starts. The lock is a
// member, not a local of begin, so that it outlives begin and still covers the change and the
// commit.
struct Session {
    std::string path;
    gr::RegistryLock lock;
    Registry registry;
};

// Takes the lock and reads the registry; false with the reason in *why.
[[nodiscard]] bool begin(Session* s, std::string* why) {
    // The lock comes first: a registry read before it could be changed by another process in
    // between, and commit would then overwrite that change with the older copy.
    return s->lock.lock(s->path, why) && gr::readRegistry(s->path, &s->registry, why);
}

// Replaces the registry with the session's; false with the reason in *why.
[[nodiscard]] bool commit(Session* s, std::string* why) {
    // Writes the whole registry, not just the changed site, so it belongs after a successful begin
    // and after every check has passed.
    return gr::writeRegistry(s->path, s->registry, why);
}

// Prints counter/snippet.html, built into the program, for site `id`: the
// member pastes the same snippet the counter's guide shows, with the
// configured addresses of the counter and the catalogue.
void printSnippet(int32_t id) {
    fputs(gr::counterCode(gr::CounterCode::kImage, id, gr::settings()).c_str(), stdout);
}

// Serves both the add command and approve, which builds the same options from a request.
// Everything that needs no registry is checked before begin, so the lock is taken only for input
// that is already sound in form. *added is set only on success.
int add(Session* s, int argc, char** argv, int32_t* added = nullptr) {
    std::string url, title, category, email;
    bool closed = false, haveUrl = false, haveTitle = false, haveCategory = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--closed") {
            closed = true;
            continue;
        }
        // Tested before the value is looked for, so a misspelt option at the end of the line is
        // reported as unknown rather than as lacking a value.
        if (!gr::isOneOf(arg, {"--url", "--title", "--category", "--email"}))
            return usage("add: unknown option " + arg);
        if (i + 1 >= argc) return usage("add: " + arg + " needs a value");
        // The next argument is taken as the value whatever it looks like: after --title, the text
        // --closed becomes the title. An option given twice keeps its last value.
        std::string value = argv[++i];
        if (arg == "--url") {
            url = value;
            haveUrl = true;
        } else if (arg == "--title") {
            title = value;
            haveTitle = true;
        } else if (arg == "--category") {
            category = value;
            haveCategory = true;
        } else {
            email = value;
        }
    }
    // The flags tell an option left out from one given an empty value. The first is a usage error;
    // an empty title gets past this test and is refused by the next one.
    if (!haveUrl || !haveTitle || !haveCategory)
        return usage("add needs --url, --title and --category");
    // The join form asks every site for a title; so does the operator's add.
    if (title.find_first_not_of(" \t") == std::string::npos)
        return fail("title: empty; every site needs one, as on the join form");
    RegisteredSite site{};
    site.open = !closed;
    site.registered = gr::localToday();
    std::string why;
    // The chain stops at the first check that fails, so why holds the reason for that one.
    if (!gr::normaliseAddress(url, &site.url, &why) || !gr::checkTitle(title, &site.title, &why) ||
        !resolveCategory(category, &site.category, &why) || !gr::checkEmail(email, &why))
        return fail(why);
    site.email = email;
    if (!begin(s, &why)) return fail(why);
    // nextId can be one past the last identifier, for instance after an import that used the last
    // one; no site can then be added.
    if (s->registry.nextId > gr::kLastSiteId)
        return fail("every identifier up to " + std::to_string(gr::kLastSiteId) + " is used");
    // Has to follow begin: only under the lock is it certain that no other process registers the
    // same address before commit.
    if (int32_t other = duplicateOf(s->registry, site.url, 0)) return fail(duplicateError(other));
    // The site gets the old value and the registry keeps the next: with nextId 12, the site
    // becomes 12 and 13 is stored. Appending it then keeps the sites in order of identifier.
    site.id = s->registry.nextId++;
    s->registry.sites.push_back(site);  // the largest identifier so far
    if (!commit(s, &why)) return fail(why);
    // Printed only after commit, so an identifier on standard output belongs to a site that is
    // really in the registry. The snippet follows on the next line.
    printf("%d\n", site.id);
    printSnippet(site.id);
    if (added) *added = site.id;
    return 0;
}

// Applies all the assignments or none of them.
int set(Session* s, int argc, char** argv) {
    if (argc < 2) return usage("set needs ID FIELD=VALUE...");
    int32_t id = parseId(argv[0]);
    if (!id)
        return usage("set: expected a site identifier from 1 to " +
                     std::to_string(gr::kLastSiteId) + ", not " + argv[0]);
    std::string why;
    if (!begin(s, &why)) return fail(why);
    RegisteredSite* site = gr::findSite(s->registry, id);
    if (!site) return fail("no site " + std::to_string(id));
    // The fields are changed in a copy, so when a later one is refused the registry's own entry is
    // untouched and nothing is written. Assignments run from left to right, and the last one to a
    // field stands.
    RegisteredSite changed = *site;
    for (int i = 1; i < argc; ++i)
        if (!applyField(&changed, argv[i], &why)) return fail(why);
    // Looks at the address left after all the assignments, with this site itself excepted.
    if (int32_t other = duplicateOf(s->registry, changed.url, id))
        return fail(duplicateError(other));
    *site = changed;
    if (!commit(s, &why)) return fail(why);
    return 0;
}

// Erases the entry from the list and writes the registry back without it.
int remove(Session* s, int argc, char** argv) {
    if (argc != 1) return usage("remove needs one ID");
    int32_t id = parseId(argv[0]);
    if (!id)
        return usage("remove: expected a site identifier from 1 to " +
                     std::to_string(gr::kLastSiteId) + ", not " + argv[0]);
    std::string why;
    if (!begin(s, &why)) return fail(why);
    auto& sites = s->registry.sites;
    RegisteredSite* site = gr::findSite(s->registry, id);
    if (!site) return fail("no site " + std::to_string(id));
    // site points into the vector, so subtracting data() gives its index: a pointer to the fifth
    // element gives 4. After the erase the pointer no longer refers to the removed site and must
    // not be used.
    sites.erase(sites.begin() + (site - sites.data()));
    // nextId stays: the identifier is never given again.
    if (!commit(s, &why)) return fail(why);
    return 0;
}

// True when category `id` is `root` or lies below it.
bool within(int32_t id, int32_t root) {
    // Climbs from the category through its parents, testing itself and at most seven ancestors.
    // The bound also ends the loop if the parents ever formed a ring.
    for (int depth = 0; depth < 8; ++depth) {
        if (id == root) return true;
        const gr::Category* c = gr::categoryById(id);
        // Reaching the root or an unknown identifier means that the wanted category was not on the
        // way up.
        if (!c || c->id == 0) return false;
        id = c->parent;
    }
    return false;
}

int list(Session* s, int argc, char** argv) {
    // -1 means no filter, since the test below applies one only from 0 upwards.
    int32_t root = -1;
    std::string why;
    if (argc == 2 && std::string(argv[0]) == "--category") {
        if (!resolveCategory(argv[1], &root, &why)) return fail(why);
    } else if (argc != 0) {
        return usage("list takes only --category KEY|ID");
    }
    // Reads without the lock. The registry is replaced by rename, so a reader gets either the old
    // file or the new one, never half of each, and a listing does not hold up an edit.
    if (!gr::readRegistry(s->path, &s->registry, &why)) return fail(why);
    for (const RegisteredSite& site : s->registry.sites) {
        if (root >= 0 && !within(site.category, root)) continue;
        const gr::Category* c = gr::categoryById(site.category);
        // A site whose category is not in the tree is still listed, with ? in the category column.
        // Titles are stored in KOI8-R and converted for output.
        printf("%d\t%s\t%s\t%s\t%s\t%s\t%s\n", site.id, c ? c->nick_path : "?",
               site.open ? "open" : "closed", gr::dayText(site.registered).c_str(),
               site.url.c_str(), site.email.c_str(), gr::koi8ToUtf8(site.title).c_str());
    }
    return 0;
}

// Reads an import file into sites; false with the reason in *why, a bad line
// named by its number.
[[nodiscard]] bool readImport(const std::string& file, std::vector<RegisteredSite>* sites,
                              std::string* why) {
    // Binary mode keeps line ends as they are on every platform; a carriage return is taken off
    // below.
    std::ifstream in(file, std::ios::binary);
    if (!in) return *why = "cannot read " + file + ": " + strerror(errno), false;
    std::string line;
    int number = 0;
    // Read once, so that all lines without a date get the same day even when the import runs over
    // midnight.
    const int32_t day = gr::localToday();
    while (std::getline(in, line)) {
        // Counted before blank lines and # lines are skipped, so the number in an error message is
        // the one an editor shows.
        ++number;
        // Editors on some systems start a UTF-8 file with a byte-order mark.
        if (number == 1) line = std::string(gr::withoutByteOrderMark(line));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t')) f.push_back(field);
        // getline yields no field after a final tab, so the empty one is added by hand: a line
        // with four values and a tab at its end counts as five fields, the last empty. line is not
        // empty here, which back() needs.
        if (line.back() == '\t') f.push_back("");
        const std::string at = file + ":" + std::to_string(number) + ": ";
        if (f.size() < 4 || f.size() > 7) {
            *why = at + "expected id, category, address, title[, stats[, registered[, email]]]";
            return false;
        }
        RegisteredSite s{};
        s.id = parseId(f[0]);
        if (!s.id) return *why = at + "id: expected 1 to " + std::to_string(gr::kLastSiteId), false;
        // Defaults for the optional columns; the fifth and sixth fields replace them when present.
        s.open = true;
        s.registered = day;
        std::string reason;
        // Each optional column is applied only if the line reaches it: with five fields stats is
        // set, and the other two tests are true without calling applyField. Going through
        // applyField gives these columns the same rules as the set command.
        bool ok = resolveCategory(f[1], &s.category, &reason) &&
                  gr::normaliseAddress(f[2], &s.url, &reason) &&
                  gr::checkTitle(f[3], &s.title, &reason) &&
                  (f.size() <= 4 || applyField(&s, "stats=" + f[4], &reason)) &&
                  (f.size() <= 5 || applyField(&s, "registered=" + f[5], &reason)) &&
                  (f.size() <= 6 || applyField(&s, "email=" + f[6], &reason));
        if (!ok) return *why = at + reason, false;
        sites->push_back(std::move(s));
    }
    return true;
}

// Adds all the sites of the file or none: the first conflict returns before commit, and the sites
// added so far exist only in memory.
int import(Session* s, int argc, char** argv) {
    if (argc != 1) return usage("import needs one FILE");
    std::vector<RegisteredSite> incoming;
    std::string why;
    // The file is read and checked in full before the lock is taken, so a long or faulty file
    // keeps nobody waiting.
    if (!readImport(argv[0], &incoming, &why) || !begin(s, &why)) return fail(why);
    Registry& r = s->registry;
    // Both sets start with the registered sites and grow with each incoming one, so a clash inside
    // the file is found as well as one with the registry. insert gives false in second when the
    // value was there already: of two lines with identifier 7, the second fails.
    std::set<int32_t> ids;
    std::set<std::string> keys;
    for (const RegisteredSite& site : r.sites) {
        ids.insert(site.id);
        keys.insert(gr::duplicateKey(site.url));
    }
    for (const RegisteredSite& site : incoming) {
        if (!ids.insert(site.id).second)
            return fail("id: site " + std::to_string(site.id) + " is already registered");
        if (!keys.insert(gr::duplicateKey(site.url)).second)
            return fail("address: " + site.url + " (site " + std::to_string(site.id) +
                        ") is registered twice");
        r.sites.push_back(site);
        // Keeps nextId above every identifier in use and never lowers it: from 12, importing 40
        // and then 15 leaves 41.
        if (site.id >= r.nextId) r.nextId = site.id + 1;
    }
    // Imported identifiers may fall between the registered ones, so the order by identifier is
    // restored before writing.
    std::sort(r.sites.begin(), r.sites.end(),
              [](const RegisteredSite& a, const RegisteredSite& b) { return a.id < b.id; });
    if (!commit(s, &why)) return fail(why);
    printf("%zu sites imported; the next identifier is %d\n", incoming.size(), r.nextId);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    std::string home;
    // Options are read only up to the first word without a dash, which is the command; whatever
    // follows belongs to that command.
    while (i < argc && argv[i][0] == '-') {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg != "--home") return usage("unknown option " + arg);
        if (i + 1 >= argc) return usage("--home needs a value");
        home = argv[i + 1];
        i += 2;
    }
    if (i >= argc) return usage("no command");
    const std::string command = argv[i++];
    // Answered before the settings and categories are loaded, so help works without a usable home.
    if (command == "--help" || command == "help") {
        fputs(kUsage, stdout);
        return 0;
    }

    // The tree's and the settings' messages go to standard error.
    gr::errorLog = nullptr;
    // --home wins over the environment. The settings must be in place before loadCategories and
    // the homePath calls below, which depend on the home.
    gr::Settings settings = gr::readSettingsFromEnvironment();
    if (!home.empty()) settings.home = home;
    gr::overrideSettings(settings);
    if (!gr::loadCategories()) return fail("cannot load the categories of " + settings.home);

    Session s;
    s.path = gr::homePath("conf/sites");
    char** rest = argv + i;
    int left = argc - i;
    // Returns at once because listing changes nothing and so needs no line in the audit log.
    if (command == "list") return list(&s, left, rest);
    if (command == "account" || command == "operator") return gr::accountVerb(command, left, rest);
    if (command == "changes" || command == "change") {
        // The decision writes its own line of the audit log, as the page's does.
        const gr::ChangePlaces places{s.path, gr::changesDir(), gr::mailSpoolDir(),
                                      gr::mailFromSetting(), gr::homePath("logs/audit.log")};
        return gr::changeVerb(command, left, rest, places, kUsage);
    }
    int status = 0;
    if (command == "add") {
        status = add(&s, left, rest);
    } else if (command == "set") {
        status = set(&s, left, rest);
    } else if (command == "remove") {
        status = remove(&s, left, rest);
    } else if (command == "import") {
        status = import(&s, left, rest);
    } else if (command == "pending" || command == "approve" || command == "reject") {
        // The command line's own add serves approve too. It wants char pointers, which stay valid
        // because args lives through the call and is not changed after they are taken. v has no
        // null at its end, so add must go by argc alone.
        status = gr::pendingVerb(
            command, left, rest, gr::homePath("stat"),
            [&](std::vector<std::string> args, int32_t* added) {
                std::vector<char*> v;
                for (std::string& a : args) v.push_back(a.data());
                return add(&s, static_cast<int>(v.size()), v.data(), added);
            },
            kUsage);
        // Listing the requests changes nothing, so it leaves before the audit line; approve and
        // reject go on to it.
        if (command == "pending") return status;
    } else {
        return usage("unknown command " + command);
    }
    // Every change that went through is on record, as the member pages' are.
    if (status == 0) {
        // The record is the command as typed, its arguments joined by single spaces without
        // quotes, for example: set 12 stats=closed.
        std::string what = command;
        for (int k = 0; k < left; ++k) what += std::string(" ") + rest[k];
        gr::auditFromTerminal(gr::homePath("logs/audit.log"), what);
    }
    return status;
}
