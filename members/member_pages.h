// The member pages under /member/: log-in and log-out, and the owner's
// cabinet (the sites of the account with their numbers, statistics
// addresses, counter code, today's numbers and the 30-day chart; the title,
// the statistics' openness, the password, leaving; a request to the operator
// for a new address or category). A request comes in as a
// MemberRequest and goes out as a MemberResponse, so everything but the
// FastCGI streams is tested without a server.
//
// Every answer is UTF-8 HTML with Cache-Control: no-store. Every form that
// changes something carries the session's form token; a post without it,
// or with another session's, is refused with 403 and changes nothing.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "registry/pending.h"

namespace gr {

constexpr int kMaxMemberBody = 8192;  // a larger post is refused unread
constexpr const char* kSessionCookie = "member_session";

// Where the pages keep their files; every path absolute.
struct MemberPaths {
    std::string accounts;  // conf/accounts
    std::string registry;  // conf/sites
    std::string sessions;  // stat/members/sessions
    std::string limits;    // stat/members/limits
    std::string stat;      // stat (the day files, the join requests)
    // The statistics directories the cabinet sums, each with days/ and
    // months/ (one per counting host behind a front): RATING_MEMBER_STATS,
    // else `stat` alone (empty: `stat` alone, see memberStatDirs).
    std::vector<std::string> stats;
    std::string audit;     // logs/audit.log
    std::string links;     // stat/members/links (mailed tokens)
    std::string changes;   // stat/members/changes (address and category change requests)
    std::string mail;      // stat/members/mail (the spool)
    std::string joinMail;  // stat/join/mail (the join form's spool, sent here too)
    std::string mailFrom;  // the sender's address of the mails
    std::string baseUrl;   // the member pages' address in mails: RATING_MEMBERS_URL, else
                           // https:// and the catalogue's host name
    JoinLimits joining;    // the join form's limits, which a further site's request shares
};

// The paths in the home of the settings (RATING_MEMBERS_URL and
// RATING_MAIL_FROM read from the environment: call before the first accept;
// the join limits stay the defaults until readJoinLimits fills them).
MemberPaths memberPaths();

// Reads RATING_MEMBER_STATS into paths->stats: absolute directories
// separated by ':' (empty pieces and trailing '/' dropped); unset or empty,
// the home's stat alone. Call before the first accept. False with `why`
// (the line the start logs before it stops) for a relative directory or
// one named twice, which would count its days twice.
[[nodiscard]] bool readMemberStats(MemberPaths* paths, std::string* why);

// The directories the cabinet reads: paths.stats, or paths.stat alone when
// it is empty.
std::vector<std::string> memberStatDirs(const MemberPaths& paths);

struct MemberRequest {
    std::string method;  // "GET", "POST"
    std::string uri;     // REQUEST_URI
    std::string cookie;  // HTTP_COOKIE
    std::string sender;  // REMOTE_ADDR
    bool https = false;  // HTTPS was "on"
    std::string body;    // the post's body, at most kMaxMemberBody bytes
    time_t now = 0;
};

struct MemberResponse {
    int status = 200;
    std::string contentType;  // "" for UTF-8 HTML
    std::string headers;      // extra header lines, each ending in "\r\n"
    std::string body;
};

// Answers one request under /member/.
MemberResponse serveMember(const MemberPaths& paths, const MemberRequest& request);

// The whole response text of `r`: Status, Content-Type (r.contentType, by
// default UTF-8 HTML), Cache-Control and
// the other fixed headers, r.headers, Content-Length, the body.
std::string responseText(const MemberResponse& r);

// The Set-Cookie attributes for a request: Secure unless the request came
// over plain http from a loopback address (the local demo).
std::string cookieAttributes(const MemberRequest& request);

// The value of cookie `name` in a Cookie header, or "".
std::string cookieValue(const std::string& header, const char* name);

// Field `name` of an application/x-www-form-urlencoded body, decoded, or "".
std::string formField(const std::string& body, const char* name);

// `text` with &, <, >, " and ' written as entities.
std::string htmlText(const std::string& text);

}  // namespace gr
