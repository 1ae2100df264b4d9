// The operator's verbs on member accounts, part of rating-sites:
//   account add EMAIL        an owner's account (the owner of the sites whose
//                            registry e-mail is EMAIL)
//   operator add EMAIL       an operator's account
//   account password EMAIL   a new password; every session of it ends
// The password is read from standard input: typed without echo at a
// terminal, else the first line. Each verb writes the audit log.
#pragma once

#include <string>

namespace gr {

// Runs `noun` ("account" or "operator") with its arguments on the accounts
// of the home. Returns the exit status: 0, or 1 with the reason on
// standard error.
int accountVerb(const std::string& noun, int argc, char** argv);

}  // namespace gr
