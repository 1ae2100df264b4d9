/*
 * Carries out one operator verb on the join requests: checks the arguments, takes the lock on the
 * requests, reads them, then lists them or settles one. Approving hands the request's fields to
 * the caller's add as command-line options, so such a site passes the same checks as one typed by
 * hand. An approved request is removed only after add has succeeded; a rejected one goes straight
 * to removal.
 */
#include "registry/pending_verbs.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/command_line.h"
#include "common/koi8.h"
#include "common/numbers.h"
#include "registry/pending.h"

namespace gr {
namespace {

int fail(const std::string& why) {
    fprintf(stderr, "rating-sites: %s\n", why.c_str());
    return kFailureStatus;
}

// Gives 0 for any text parseNumber refuses; 0 is free for that because the accepted range starts
// at 1.
int32_t requestNumber(const char* text) {
    long n = 0;
    return parseNumber(text, 1, 999999999, &n) ? static_cast<int32_t>(n) : 0;
}

}  // namespace

int pendingVerb(const std::string& verb, int argc, char** argv, const std::string& statDir,
                const std::function<int(std::vector<std::string>, int32_t*)>& add,
                const char* usageText) {
    auto usage = [&](const std::string& why) { return usageError("rating-sites", usageText, why); };
    // The command line first: a wrong one touches nothing.
    if (verb != "pending" && verb != "approve" && verb != "reject")
        return usage("unknown command " + verb);
    if (verb == "pending" && argc != 0) return usage("pending takes no arguments");
    // The uses of argv[0] below rely on this test: past it, approve and reject have exactly one
    // argument.
    if (verb != "pending" && argc != 1) return usage(verb + " needs the number of one request");
    const int32_t id = verb == "pending" ? 0 : requestNumber(argv[0]);
    if (verb != "pending" && !id)
        return usage(verb + ": expected a request number from 1 to 999999999, not " + argv[0]);

    const std::string dir = joinDir(statDir);
    std::string why;
    // Lives until return, so also while add runs, which takes the registry's lock in turn. Code
    // that needs both locks must take this one first.
    PendingLock lock;
    if (!lock.lock(dir, &why)) return fail(why);
    PendingFile f;
    if (!readPending(dir, &f, &why)) return fail(why);
    if (verb == "pending") {
        for (const PendingRequest& r : f.requests) {
            char when[32];
            const time_t t = static_cast<time_t>(r.time);
            struct tm local = {};
            localtime_r(&t, &local);
            strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
            printf("%d\t%s\t%s\t%d\t%s\t%s\t%s\n", r.id, when, r.sender.c_str(), r.category,
                   r.url.c_str(), r.email.c_str(), koi8ToUtf8(r.title).c_str());
        }
        return 0;
    }
    size_t at = 0;
    while (at < f.requests.size() && f.requests[at].id != id) ++at;
    if (at == f.requests.size()) return fail(std::string("no pending request ") + argv[0]);
    const PendingRequest r = f.requests[at];
    int32_t site = 0;  // approved: the new site's number; rejected: 0
    if (verb == "approve") {
        // The request holds its title in KOI8-R, but add expects UTF-8 as typed by an operator, so
        // the title is converted back here.
        std::vector<std::string> args = {"--url",      r.url,
                                         "--title",    koi8ToUtf8(r.title),
                                         "--category", std::to_string(r.category)};
        if (!r.email.empty()) args.insert(args.end(), {"--email", r.email});
        const int status = add(args, &site);
        if (status != 0) return status;  // add said why; the request stays
    }
    if (!removePending(dir, id, site, time(nullptr), &why)) return fail(why);
    if (verb == "reject") printf("request %d rejected\n", id);
    return 0;
}

}  // namespace gr
