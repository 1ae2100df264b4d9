// The join form's confirming mail, for the end-to-end tests: the token of
// the link mailed to an address, read back from the home's spool the way
// an owner's mail program would read the message, and the use of that
// token at the store, as the link's page does.
#pragma once

#include <string>

namespace gr::testing {

// The body of a spooled message (what follows its first blank line),
// base64-decoded as a mail program shows it; "" when it has none.
std::string mailBody(const std::string& message);

// The token of the newest link to /member/confirm.html mailed to `to`
// through `home`'s stat/join/mail/, or "" when no such mail waits.
std::string mailedConfirmToken(const std::string& home, const std::string& to);

// Confirms the request whose link was mailed to `to` at the store of
// `home`, with a new status token; the path of the request's status page
// ("/request.html?n=N&t=T"), or "" when there is no live link.
std::string confirmMailedJoin(const std::string& home, const std::string& to);

}  // namespace gr::testing
