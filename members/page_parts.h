// The pieces every member page is made of, shared by the owner's pages
// (member_pages.cpp) and the operator's (moderation.cpp).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "members/member_pages.h"
#include "members/sessions.h"
#include "registry/change_requests.h"  // categoryLabel

namespace gr {

// A whole UTF-8 page: `title` (text, escaped here) and `content` (HTML).
std::string page(const std::string& title, const std::string& content);

// 303 to `to`, with extra header lines.
MemberResponse redirect(const std::string& to, const std::string& headers = "");

// An error page with `status` and the reason `why` (text).
MemberResponse refused(int status, const std::string& why);

// The hidden field of the session's form token.
std::string formTokenField(const Session& s);

// The counter's snippet for site `id`, with the host names of the settings.
std::string snippetFor(int32_t id);

// The options of a category choice (HTML): every category of the tree but
// the root, in file order, `selected` marked.
std::string categoryChoices(int32_t selected);

// The local day of `now` as YYYYMMDD.
int todayOf(time_t now);

// Spools a mail to `to`; a failure is logged and the action stands.
void mailMember(const MemberPaths& paths, const std::string& to, const std::string& subject,
                const std::string& body, time_t now);

}  // namespace gr
