// Member accounts: the owners of sites and the operators who sign in to the
// member pages. One file an account under conf/accounts/ in the home, named
// by a hash of the normalised e-mail address, so the file name is the index
// by address and a change costs the same whatever the number of accounts.
//
//   conf/accounts/         0700, the rating account only
//   conf/accounts/<key>    0600, replaced whole at each change:
//                            rating-account 1
//                            email owner@example.org
//                            role owner            (or operator)
//                            password $argon2id$v=19$m=65536,t=2,p=1$...
//                            generation 3          (grows at every password change)
//                            created 1798000000    (seconds since 1970)
//   conf/accounts/lock     the lock every writer holds
//
// <key> is 32 hex digits of a keyless BLAKE2b hash of the address: it hides
// nothing (an address can be hashed by anyone) but keeps odd bytes of a
// typed address out of file names. Passwords are kept as Argon2id strings
// of libsodium's crypto_pwhash_str with its interactive limits (2 passes,
// 64 MiB: about a tenth of a second, which a worker can spend on a log-in
// without holding the next visitor long). Sites belong to the account whose
// address the registry's e-mail field holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/lock_file.h"

namespace gr {

constexpr int kMinPasswordChars = 10;   // characters (not bytes) of a new password
constexpr int kMaxPasswordBytes = 256;  // longer input is refused before hashing
constexpr int kMaxEmailBytes = 254;     // the longest address SMTP carries

enum class AccountRole { kOwner, kOperator };

struct Account {
    std::string email;  // normalised (normaliseEmail)
    AccountRole role = AccountRole::kOwner;
    std::string passwordHash;  // crypto_pwhash_str's text; empty: no password set yet
    int64_t generation = 1;    // sessions of an older generation are ended
    int64_t created = 0;
};

// The address trimmed of spaces and in lower case (ASCII only; the local part
// of real addresses is case-blind in practice).
std::string normaliseEmail(std::string_view email);

// True for a plausible address: one "@", a non-empty local part, a domain
// with a dot, at most kMaxEmailBytes, printable ASCII without spaces, quotes,
// angle brackets, commas or semicolons (it goes into mail headers).
bool plausibleEmail(std::string_view email);

// Why `password` (UTF-8) may not be chosen, in Russian UTF-8, or "" when it
// may: shorter than kMinPasswordChars characters, longer than
// kMaxPasswordBytes, one of the common passwords, or the address itself.
std::string passwordProblem(std::string_view password, std::string_view email);

// The Argon2id text of `password` into *hash. False with *why when libsodium
// fails (it cannot get the memory).
[[nodiscard]] bool hashPassword(std::string_view password, std::string* hash, std::string* why);

// True when `password` matches `hash`. Without a hash it still spends the
// time of one check, so a missing account answers as slowly as a wrong
// password.
bool checkPassword(std::string_view password, const std::string& hash);

// Makes the hash that a missing account is checked against now rather than at
// the first such log-in, which would otherwise take two hashes' time and tell
// that the address has no account. False when libsodium fails.
bool prepareDecoyHash();

// The folder of the accounts in the home ("conf/accounts").
std::string accountsDir();

// 32 hex digits of the BLAKE2b-128 hash of `text`: the file name of a key
// (an account's address, a log-in limit's or a mail turn's key) that holds
// no part of it in the clear.
std::string hashedName(std::string_view text);

// The file name of the account of (normalised) `email` inside the folder.
std::string accountKey(std::string_view email);

enum class AccountRead { kFound, kMissing, kFailed };

// Reads the account of `email` from `dir` into *out.
AccountRead readAccount(const std::string& dir, std::string_view email, Account* out,
                        std::string* why);

// Writes `a` as its account's file (0600, replaced whole; the folder made
// 0700 when missing). The caller holds the AccountLock. False with *why.
[[nodiscard]] bool writeAccount(const std::string& dir, const Account& a, std::string* why);

// The text of an account file, and back. parseAccount is false with *why for
// anything else than what formatAccount writes.
std::string formatAccount(const Account& a);
[[nodiscard]] bool parseAccount(const std::string& text, Account* out, std::string* why);

// The lock of dir/lock, held until the object ends; makes the folder.
class AccountLock {
  public:
    [[nodiscard]] bool lock(const std::string& dir, std::string* why);

  private:
    LockFile file_;
};

}  // namespace gr
