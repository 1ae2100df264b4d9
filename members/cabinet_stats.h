// The owner's statistics in depth in the cabinet: the same sections of
// details as the public statistics page (site/stat_details_page.h), shown
// to the owner also while the statistics are closed, and the owner's own
// exports /member/stat/<id>/days.csv and .json, the bytes of the public
// export (site/stat_export_answer.h) answered to the site's owner alone.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "members/member_pages.h"
#include "registry/accounts.h"

namespace gr {

// The details' sections of site `id` for the days up to the day of `now`,
// UTF-8 HTML, their export links pointing at the owner's exports.
std::string cabinetDetails(const MemberPaths& paths, int32_t id, time_t now);

// True for the path (query cut) of an owner's export:
// /member/stat/<id>/days.csv or /member/stat/<id>/days.json.
bool ownerExportPath(const std::string& path);

// Answers an owner's export: the export with a 200 to a logged-in (`in`)
// owner `account` of the site, with the ranges and 400s of the public
// export; to another account or to no session the cabinet's 403 for a site
// one does not own, whether or not the site exists.
MemberResponse serveOwnerExport(const MemberPaths& paths, const MemberRequest& request, bool in,
                                const Account& account);

}  // namespace gr
