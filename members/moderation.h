// The operator's pages under /member/: the join requests waiting, each to
// approve (the site is registered and its owner mailed the number, the
// statistics address and the counter code) or reject with a reason
// (mailed); a site suspended or listed again (its owner told). Every action
// goes to the audit log. The owners' requests for a new address or
// category are approved (the registry changed) or rejected with a reason,
// the owner mailed either way. Only an account of role operator gets them.
#pragma once

#include <string>

#include "members/member_pages.h"
#include "members/sessions.h"
#include "registry/accounts.h"

namespace gr {

// True for the paths of the operator's pages.
bool moderationPath(const std::string& path);

// Answers an operator's page. The caller has found the live session `s` of
// `account`, and checked the form token of a post.
MemberResponse serveModeration(const MemberPaths& paths, const MemberRequest& rq,
                               const std::string& path, const Session& s, const Account& account);

}  // namespace gr
