// The cabinet's form for a further site of an account, /member/add.html.
// The join form (rating-site) cannot read member sessions, so an owner
// adds the second site and those after it here: address, title and
// category; the e-mail address is the account's, confirmed when the account
// was made, so there is no password and no mailed link. The request waits
// for the operator at once in the join requests' store, under the same cap
// and per-host limit as the join form's, and the approval gives the account
// the site (registry/pending.h, addConfirmed).
#pragma once

#include "members/member_pages.h"
#include "members/sessions.h"
#include "registry/accounts.h"

namespace gr {

// Answers /member/add.html for the live session `s` of `account`: GET shows
// the form (with the session's form token), POST (its token checked by the
// caller) stores the request and mails the owner that it was received,
// writing the audit log, or shows the form again with the reason it was
// refused (a bad field, an address in the catalogue or waiting already, the
// sender's hour used up: 429, the store full: 503).
MemberResponse serveAddSite(const MemberPaths& paths, const MemberRequest& rq, const Session& s,
                            const Account& account);

}  // namespace gr
