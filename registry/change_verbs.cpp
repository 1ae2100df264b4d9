// rating-sites' change verbs: the list, and the decision of one request.
#include "registry/change_verbs.h"

#include <cstdio>
#include <ctime>

#include "common/command_line.h"
#include "common/numbers.h"
#include "rating/category_tree.h"
#include "registry/audit_log.h"
#include "registry/site_registry.h"

namespace gr {
namespace {

// Runs the operator's two verbs from the terminal: changeVerb checks the arguments in full, then
// either prints the waiting requests through list or hands one to decideChange and turns its
// verdict into a message and an exit status. Nothing here edits the registry or a request
// directly. Failures of the work end in fail, wrong arguments in usageError, so the two kinds keep
// separate exit statuses.
int fail(const std::string& why) {
    fprintf(stderr, "rating-sites: %s\n", why.c_str());
    return kFailureStatus;
}

// A category as the tool's list names it: its path key.
std::string categoryKey(int32_t id) {
    const Category* c = categoryById(id);
    return c ? c->nick_path : "?";
}

// One line a waiting request: site, since when, the account that asked, the
// present address and category, then the asked ones ("-" when that value
// stays), tab-separated.
int list(const ChangePlaces& places) {
    // The registry is read once for the whole list and without its lock, so the output is a view
    // of the moment and decides nothing.
    Registry registry;
    std::string why;
    if (!readRegistry(places.registry, &registry, &why)) return fail(why);
    for (const ChangeRequest& c : waitingChanges(places.changes)) {
        char when[32];
        const time_t t = static_cast<time_t>(c.time);
        struct tm local = {};
        // The time is shown in the machine's own zone: 1800000000 prints as 2027-01-15 08:00 under
        // UTC.
        localtime_r(&t, &local);
        strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
        const RegisteredSite* site = findSite(registry, c.site);
        // A request whose site has left the registry is still listed, with "-" for its present
        // address and category. In the category columns "?" means an identifier the tree lacks.
        // The strings from categoryKey are temporaries that live until printf returns, so their
        // c_str() stays valid for the call.
        printf("%d\t%s\t%s\t%s\t%s\t%s\t%s\n", c.site, when, c.owner.c_str(),
               site ? site->url.c_str() : "-", site ? categoryKey(site->category).c_str() : "-",
               c.url.empty() ? "-" : c.url.c_str(),
               c.category ? categoryKey(c.category).c_str() : "-");
    }
    return 0;
}

}  // namespace

int changeVerb(const std::string& verb, int argc, char** argv, const ChangePlaces& places,
               const char* usageText) {
    auto usage = [&](const std::string& why) { return usageError("rating-sites", usageText, why); };
    // The command line first: a wrong one touches nothing.
    if (verb == "changes") {
        if (argc != 0) return usage("changes takes no arguments");
        return list(places);
    }
    if (verb != "change") return usage("unknown command " + verb);
    // argv starts after the verb, so argv[0] is the action; with no arguments it stays empty and
    // gets the usage error below.
    const std::string action = argc > 0 ? argv[0] : "";
    if (action != "approve" && action != "reject")
        return usage("change needs approve SITE or reject SITE --reason TEXT");
    if (argc < 2) return usage("change " + action + " needs the number of one site");
    long site = 0;
    if (!parseNumber(argv[1], 1, kLastSiteId, &site))
        return usage("change " + action + ": expected a site identifier from 1 to " +
                     std::to_string(kLastSiteId) + ", not " + argv[1]);
    std::string reason;
    if (action == "approve" && argc != 2) return usage("change approve takes only SITE");
    if (action == "reject") {
        // "reject 7 --reason TEXT" makes exactly four arguments, so a reason of several words must
        // be quoted in the shell or the count is wrong.
        if (argc != 4 || std::string(argv[2]) != "--reason")
            return usage("change reject needs SITE --reason TEXT");
        reason = argv[3];
        if (reason.find_first_not_of(" \t") == std::string::npos)
            return usage("change reject: --reason needs a text, mailed to the owner");
        // The limit counts bytes, not letters: Cyrillic takes two bytes each in UTF-8, so about
        // 500 letters fit.
        if (reason.size() > 1000) return usage("change reject: --reason is longer than 1000 bytes");
    }

    const bool approve = action == "approve";
    const int32_t id = static_cast<int32_t>(site);
    // decideChange relies on the reason having been checked above; for an approval it is passed
    // empty and not used.
    const ChangeOutcome o =
        decideChange(places, id, approve, reason, terminalWho(), "terminal", time(nullptr));
    const std::string number = std::to_string(id);
    switch (o.verdict) {
        case ChangeVerdict::kDecided:
            printf("change of site %d %s\n", id, approve ? "approved" : "rejected");
            return 0;
        case ChangeVerdict::kNone:
            return fail("no change request for site " + number);
        case ChangeVerdict::kSiteGone:
            return fail("no site " + number + "; its change request was dropped");
        // In this case and the next two the request still waits, so the operator can reject it or
        // approve again once the obstacle is gone.
        case ChangeVerdict::kBadAddress:
            return fail("address: " + o.request.url + " no longer passes the check; reject it");
        case ChangeVerdict::kTaken:
            return fail("address: already registered as site " + std::to_string(o.other));
        case ChangeVerdict::kBadCategory:
            return fail("category: no category with identifier " +
                        std::to_string(o.request.category) + "; reject it");
        // Both verdicts come with their cause in o.why, which the other verdicts leave to the
        // messages here.
        case ChangeVerdict::kUnavailable:
        case ChangeVerdict::kFailed:
        default:
            return fail(o.why);
    }
}

}  // namespace gr
