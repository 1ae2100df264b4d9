// Confirming the address of a join request: the pending store takes the
// request out of its unconfirmed ones, this page makes the account.
#include "members/join_confirm.h"

#include "common/log.h"
#include "common/settings.h"
#include "members/page_parts.h"
#include "registry/accounts.h"
#include "registry/audit_log.h"
#include "registry/pending.h"
#include "registry/request_token.h"

namespace gr {
namespace {

// Confirms a join request in two steps: a GET shows a button carrying the token, and the POST it
// sends does the work. confirmPending trades the token for the request, its password hash and its
// number, then ownerAccount uses the hash to make or complete the account. The audit entry, the
// mail and the page follow. The confirmation is not undone when the account cannot be written; the
// owner then just reads a different login line.
constexpr const char* kTitle = "Подтверждение адреса";

// Makes the account of `email` with `passwordHash` when it has none, or
// gives the hash to an account made without a password (by an approval
// before). An account that has a password keeps it. Returns false (logged)
// when the accounts cannot be written; *had tells an existing password.
bool ownerAccount(const MemberPaths& paths, const std::string& address,
                  const std::string& passwordHash, time_t now, bool* had) {
    const std::string email = normaliseEmail(address);
    // Declared at function level so that reading and writing the account happen under one hold.
    // Otherwise two confirmations for one address could both find it missing and the later write
    // would replace the earlier.
    AccountLock lock;
    Account account;
    std::string why;
    *had = false;
    if (!lock.lock(paths.accounts, &why)) return message(0, 0, "%s", why.c_str()), false;
    switch (readAccount(paths.accounts, email, &account, &why)) {
        case AccountRead::kFailed:
            return message(0, 0, "%s", why.c_str()), false;
        case AccountRead::kFound:
            // The comma sets *had and then returns true: success without writing, so a confirmed
            // request cannot change an existing password.
            if (!account.passwordHash.empty()) return *had = true, true;
            ++account.generation;
            break;
        case AccountRead::kMissing:
            // Starts from a fresh object so that nothing a failed lookup may have left in it gets
            // written.
            account = Account();
            account.email = email;
            account.created = now;
            break;
    }
    // Reached by a new account or one without a password, never by one that has a password.
    account.passwordHash = passwordHash;
    if (!writeAccount(paths.accounts, account, &why))
        return message(0, 0, "cannot make an account: %s", why.c_str()), false;
    return true;
}

}  // namespace

MemberResponse serveJoinConfirm(const MemberPaths& paths, const MemberRequest& rq) {
    const bool post = rq.method == "POST";
    const size_t q = rq.uri.find('?');
    // The mailed link has the token in its query, the button's form in its body. A link without a
    // query gives an empty token, which the length check refuses.
    const std::string token =
        post ? formField(rq.body, "token")
             : (q == std::string::npos ? "" : formField(rq.uri.substr(q + 1), "token"));
    const std::string expired =
        "Ссылка недействительна: она уже использована или устарела (ссылка действует 24 часа). "
        "Отправьте заявку ещё раз.";
    if (token.size() != kConfirmTokenLength) return refused(403, expired);
    // Showing the page changes nothing, so a mail program that opens links in advance does not use
    // up the token.
    if (!post) {
        MemberResponse r;
        r.body = page(kTitle,
                      "<p>Подтвердите адрес почты, и заявка уйдёт администратору каталога.</p>"
                      "<form method=\"post\" action=\"/member/confirm.html\">"
                      "<input type=\"hidden\" name=\"token\" value=\"" +
                          htmlText(token) +
                          "\"><p><button type=\"submit\">Подтвердить</button></p></form>\n");
        return r;
    }
    std::string status, why, passwordHash;
    // Made before the confirmation because its hash is stored with it. If this fails, the request
    // has not been touched and the same link can be tried again.
    if (!newRequestToken(&status, &why)) {
        message(0, 0, "cannot confirm a join request: %s", why.c_str());
        return refused(503, "Подтверждение сейчас невозможно. Попробуйте позже.");
    }
    PendingRequest r;
    int32_t id = 0;
    switch (confirmPending(joinDir(paths.stat), token, sha256Hex(status), rq.now, &r, &passwordHash,
                           &id, &why)) {
        case PendingConfirm::kConfirmed:
            break;
        case PendingConfirm::kUnknown:
            // The same words as for a token of the wrong length, so the answer does not tell which
            // check failed.
            return refused(403, expired);
        case PendingConfirm::kDuplicate:
            return refused(
                409, "Заявка на этот сайт уже ждёт проверки (номер " + std::to_string(id) + ").");
        case PendingConfirm::kFailed:
            message(0, 0, "cannot confirm a join request: %s", why.c_str());
            return refused(503, "Подтверждение сейчас невозможно. Попробуйте позже.");
    }
    const std::string number = std::to_string(id);
    message(1, 0, "join request %d confirmed: %s", id, r.url.c_str());
    bool had = false;
    // The result is kept rather than returned on: the request is already confirmed, so a failure
    // here may change the login line but not the answer.
    const bool account = ownerAccount(paths, r.email, passwordHash, rq.now, &had);
    audit(paths.audit, rq.now, normaliseEmail(r.email), rq.sender,
          "confirm join request " + number);
    const std::string statusLink =
        settings().serverAddress + "/request.html?n=" + number + "&t=" + status;
    // Groups as account ? (had ? old password : password from the request) : neutral text. Without
    // an account no password is promised, and had counts only when account is true.
    const std::string login = account ? had ? "Входите в кабинет с прежним паролем: "
                                            : "Кабинет участника (вход с паролем из заявки): "
                                      : "Кабинет участника: ";
    mailMember(paths, r.email, "Заявка получена",
               "Здравствуйте!\n\nЗаявка № " + number + " на сайт " + r.url +
                   " получена и ждёт проверки администратором каталога.\n\nЧто стало с "
                   "заявкой, покажет её страница:\n" +
                   statusLink + "\n\n" + login + paths.baseUrl + "/member/\n",
               rq.now);
    MemberResponse out;
    out.body =
        page(kTitle, "<p>Адрес подтверждён. Заявка № " + number +
                         " ждёт проверки администратором каталога.</p>\n<p>Что стало с "
                         "заявкой, покажет её страница: <a href=\"" +
                         htmlText(statusLink) + "\">" + htmlText(statusLink) + "</a></p>\n<p>" +
                         htmlText(login) + "<a href=\"/member/\">" + "вход</a></p>\n");
    return out;
}

}  // namespace gr
