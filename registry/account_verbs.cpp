// rating-sites' verbs on member accounts.
#include "registry/account_verbs.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "common/settings.h"
#include "registry/accounts.h"
#include "registry/audit_log.h"

namespace gr {
namespace {

// Returns the exit status, so that a caller can print the reason and leave in one statement.
int fail(const std::string& why) {
    fprintf(stderr, "rating-sites: %s\n", why.c_str());
    return 1;
}

// The password from standard input: without echo when it is a terminal.
bool readPassword(std::string* out) {
    const bool tty = isatty(0);
    termios saved{};
    if (tty) {
        // The prompt goes to standard error, so standard output carries only the result line.
        fputs("password: ", stderr);
        tcgetattr(0, &saved);
        // Only ECHO is cleared; the terminal still delivers whole lines, so Backspace and Enter
        // work as usual.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSANOW, &quiet);
    }
    // False only when the input ends before any character. An empty line is read successfully and
    // refused later as too short.
    const bool got = static_cast<bool>(std::getline(std::cin, *out));
    if (tty) {
        tcsetattr(0, TCSANOW, &saved);
        fputs("\n", stderr);
    }
    return got;
}

}  // namespace

int accountVerb(const std::string& noun, int argc, char** argv) {
    if (argc != 2)
        return fail(noun + ": expected add EMAIL" +
                    (noun == "account" ? " or password EMAIL" : ""));
    const std::string verb = argv[0];
    const std::string email = normaliseEmail(argv[1]);
    if (!plausibleEmail(email)) return fail("not an e-mail address: " + std::string(argv[1]));
    // Only the noun account has the verb password. It does not look at the role, so it changes an
    // operator's password too.
    const bool add = verb == "add", change = verb == "password" && noun == "account";
    if (!add && !change) return fail(noun + ": unknown verb " + verb);
    const std::string dir = accountsDir();
    // Taken before the account is read and kept through the write, so two runs adding the same
    // address cannot both find it missing.
    AccountLock lock;
    Account account;
    std::string why;
    if (!lock.lock(dir, &why)) return fail(why);
    const AccountRead read = readAccount(dir, email, &account, &why);
    if (read == AccountRead::kFailed) return fail(why);
    if (add && read == AccountRead::kFound)
        return fail("an account for " + email + " exists already");
    if (change && read == AccountRead::kMissing) return fail("no account for " + email);
    std::string password;
    if (!readPassword(&password)) return fail("no password on standard input");
    if (const std::string problem = passwordProblem(password, email); !problem.empty())
        return fail(problem);
    if (add) {
        account = Account();
        account.email = email;
        account.role = noun == "operator" ? AccountRole::kOperator : AccountRole::kOwner;
        account.created = time(nullptr);
    } else {
        // The address, role and creation time stay as read; the raised generation is what ends the
        // account's sessions.
        ++account.generation;
    }
    if (!hashPassword(password, &account.passwordHash, &why) || !writeAccount(dir, account, &why))
        return fail(why);
    // Written only after the account file is in place, so a refused or failed verb leaves no
    // entry.
    auditFromTerminal(homePath("logs/audit.log"),
                      add ? noun + " add " + email : "password of " + email);
    printf("%s %s\n", add ? (noun == "operator" ? "operator" : "account") : "password",
           email.c_str());
    return 0;
}

}  // namespace gr
