// The limit per recipient on the mails a stranger can make the catalogue
// send (the link that confirms a join request's address, the link that
// resets a password): at most one of a kind to an address every
// kMailGapSeconds, so no one can fill an owner's mailbox through the forms.
// The one rule for both forms; each keeps its turns in a folder of its own,
// since the join form may run as another account than the member pages:
//
//   DIR/<hash>   "last T": when the last mail of the kind went to the
//                address (seconds since 1970); <hash> is 32 hex digits of a
//                keyless BLAKE2b hash of "<kind> <address>"
//   DIR/swept    "last T": when the turns that were over were last removed
//                (at most once an hour, by the next take)
//   DIR/lock     the lock every writer holds
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace gr {

// The least time between two mails of one kind to one address.
constexpr int kMailGapSeconds = 10 * 60;

// Where a folder of turns keeps its files and with which modes (the
// folder made `dirMode` when missing; the files `fileMode`, whatever the
// writer's umask).
struct MailTurns {
    std::string dir;
    int fileMode = 0600;
    int dirMode = 0700;
};

// Takes the turn of one mail of `kind` to (normalised) `email` at `now`:
// true, and the turn recorded, when none went within kMailGapSeconds before
// `now`; false when one did, or when the folder cannot be written (a mail
// is not worth an unlimited path).
[[nodiscard]] bool takeMailTurn(const MailTurns& turns, std::string_view kind,
                                std::string_view email, time_t now);

// Gives back a turn taken at `now` whose mail did not go after all (the
// request it was for was refused), so the next try may mail at once. A
// turn taken later by another writer stays.
void giveBackMailTurn(const MailTurns& turns, std::string_view kind, std::string_view email,
                      time_t now);

}  // namespace gr
