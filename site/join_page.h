// Joining the catalogue, /register.html: the form (GET, the category
// preselected from ?category=N) and its post, checked exactly as
// "rating-sites add" checks an operator's input, with the owner's e-mail
// address and the password of the owner's account to come. A good post is
// held unconfirmed (registry/pending.h) with the password's Argon2id hash,
// never the password, and a mail with the link that confirms the address is
// spooled in stat/join/mail/ for rating-members to send; only the link's
// use makes it a request the operator sees. Nothing goes into the registry.
// One such mail goes to an address in ten minutes (registry/mail_limit.h,
// turns in stat/join/recipients/); a good form to an address mailed within
// them is thanked alike and holds nothing. The form makes a new account; it
// points a member to the cabinet's /member/add.html for further sites.
#pragma once

#include <string>

#include "render/template.h"

namespace gr {

constexpr int kMaxJoinBody = 4096;  // a larger post is refused unread

extern Template* joinTemplate;        // site/register.html
extern Template* joinThanksTemplate;  // site/register_thanks.html

// The fields of a post, as UTF-8 (a KOI8-R form, the usual case, is
// converted; a field that is well-formed UTF-8 is taken as it is).
struct JoinForm {
    std::string url, title, email;
    std::string password;  // never stored, never shown again: only its hash is kept
    std::string honeypot;  // the hidden field "website", left empty by people
    int category = 0;
};

// Reads an application/x-www-form-urlencoded body (or a query); never fails.
JoinForm parseJoinForm(const std::string& body);

// The reasons a form is refused, one per field (empty: the field is good),
// in Russian, KOI8-R.
struct JoinErrors {
    std::string url, title, category, email, password, form;
    bool any() const {
        return !url.empty() || !title.empty() || !category.empty() || !email.empty() ||
               !password.empty() || !form.empty();
    }
};

// Answers one request for /register.html: `method` GET or POST, the body
// length the server announced, `sender` its REMOTE_ADDR; reads the body
// from the FastCGI input. Writes the whole response. `registryPath` is
// conf/sites, `statDir` the statistics directory.
void serveJoin(const char* method, const char* contentLength, const char* query, const char* sender,
               const std::string& registryPath, const std::string& statDir, char* out, int size);

}  // namespace gr
