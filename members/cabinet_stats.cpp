// The cabinet's details and the owner's exports.
#include "members/cabinet_stats.h"

#include <cstring>

#include "common/koi8.h"
#include "common/log.h"
#include "members/page_parts.h"
#include "registry/site_registry.h"
#include "site/stat_details_page.h"
#include "site/stat_export_answer.h"

namespace gr {
namespace {

// Reuses the public statistics code for the owner by shifting paths: the prefix is put before the
// export links in the details and cut off again before an export's path is parsed. Details are
// rendered, converted to UTF-8 and then relinked. An export is rendered only after the session,
// the method and the ownership have been checked.
constexpr const char* kMemberPrefix = "/member";

// The cabinet's answer for a site the account does not own.
MemberResponse notOwned() {
    return refused(403, "Этот сайт не принадлежит вашей учётной записи.");
}

// Every `from` in `text` replaced by `to`.
void replaceAll(std::string* text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text. The replacement may contain the pattern, as
    // "/member/stat/7/days." contains "/stat/7/days.", and resuming at the same place would match
    // it forever.
    for (size_t at = text->find(from); at != std::string::npos;
         at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

}  // namespace

std::string cabinetDetails(const MemberPaths& paths, int32_t id, time_t now) {
    std::string sections(kDetailSectionsSize, '\0');
    // Cuts the buffer to the length written, or its zero bytes would end up in the page.
    sections.resize(static_cast<size_t>(writeDetailSections(id, todayOf(now), memberStatDirs(paths),
                                                            sections.data(), kDetailSectionsSize)));
    // The sections are the public page's, in its KOI8-R; their export links
    // name the public exports, which closed statistics do not have.
    std::string out = koi8ToUtf8(sections);
    // Ending at the dot covers both the .csv and the .json link.
    const std::string exports = "/stat/" + std::to_string(id) + "/days.";
    replaceAll(&out, exports, kMemberPrefix + exports);
    return "<div class=\"details\">\n" + out + "</div>\n";
}

bool ownerExportPath(const std::string& path) {
    int id = 0;
    bool json = false;
    // The prefix test must come first, since it guarantees that the offset lies within the string.
    return path.starts_with(kMemberPrefix) &&
           statExportRouteOf(path.c_str() + strlen(kMemberPrefix), &id, &json);
}

MemberResponse serveOwnerExport(const MemberPaths& paths, const MemberRequest& rq, bool in,
                                const Account& account) {
    int id = 0;
    bool json = false;
    const char* uri = rq.uri.c_str() + strlen(kMemberPrefix);
    if (!rq.uri.starts_with(kMemberPrefix) || !statExportRouteOf(uri, &id, &json) || !in)
        return notOwned();
    if (rq.method == "POST") return refused(405, "Этот метод здесь не принимается.");
    Registry registry;
    std::string why;
    if (!readRegistry(paths.registry, &registry, &why)) {
        message(0, 0, "cannot read the registry: %s", why.c_str());
        return refused(503, "Выгрузка сейчас недоступна. Попробуйте позже.");
    }
    const RegisteredSite* site = findSite(registry, id);
    // Accounts are kept under the normalised address, so the registry's must be normalised before
    // comparing. An unknown site gets the same answer as another owner's.
    if (!site || normaliseEmail(site->email) != account.email) return notOwned();
    MemberResponse r;
    // Room for the largest export; it is cut to the real length below, or replaced by the reason
    // on failure.
    r.body.resize(kStatExportSize);
    int length = 0;
    if (!writeStatExport(id, json, uri, todayOf(rq.now), memberStatDirs(paths), r.body.data(),
                         kStatExportSize, &length, &why)) {
        r.status = 400;
        r.contentType = "text/plain; charset=utf-8";
        r.body = why + "\n";
        return r;
    }
    r.body.resize(static_cast<size_t>(length));
    r.contentType = statExportType(json);
    r.headers =
        "Content-Disposition: attachment; filename=\"" + statExportFileName(id, json) + "\"\r\n";
    return r;
}

}  // namespace gr
