// The page a join request's mailed link leads to, /member/confirm.html: it
// proves the address. The request then waits for the operator, the owner's
// account is made with the password chosen at the join form (its Argon2id
// hash came with the request), and a mail tells the request's number and
// its status page.
#pragma once

#include "members/member_pages.h"

namespace gr {

// Answers /member/confirm.html: GET (the link, ?token=) shows a button
// that posts the token, so that a mail program that opens links by itself
// confirms nothing; POST confirms. A token unknown, used before or older
// than a day is answered 403; one whose address was confirmed first by
// another request gets that request's number.
MemberResponse serveJoinConfirm(const MemberPaths& paths, const MemberRequest& rq);

}  // namespace gr
