// The audit log of the home (logs/audit.log): one line for every change an
// owner or an operator makes through the member pages or rating-sites, and
// every log-in and log-out, so that who did what stays on record.
//
//   2027-01-03T14:30:00Z<TAB>owner@example.org<TAB>192.0.2.7<TAB>title of site 7
//
// time in UTC; who (an account's address, or "rating-sites (account)" for
// the terminal); from where (the sender's host identity: an IPv4 address,
// an IPv6 /56, or "terminal"); what. Tabs and line breaks in a value are
// written as spaces, so a typed value cannot forge a line. The file is
// appended to (O_APPEND: lines of several writers never mix) with mode 0600.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace gr {

// Appends one line; a failure is logged once and the action still stands.
void audit(const std::string& path, time_t when, std::string_view who, std::string_view from,
           std::string_view what);

// Appends the line of a change made at the terminal by rating-sites: who is
// "rating-sites (account)" with the name of the account that ran it, from
// is "terminal". Nothing is written when the log's folder is missing.
void auditFromTerminal(const std::string& path, std::string_view what);

// Who a change made at the terminal is from: "rating-sites (account)".
std::string terminalWho();

// The line audit writes, without writing it (from is taken as it is).
std::string auditLine(time_t when, std::string_view who, std::string_view from,
                      std::string_view what);

}  // namespace gr
