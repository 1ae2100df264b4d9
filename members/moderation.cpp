// The operator's pages: pending joins, approve, reject, suspend; the owners'
// address and category change requests, approve or reject.
#include "members/moderation.h"

#include <cstdio>
#include <functional>

#include "common/koi8.h"
#include "common/log.h"
#include "members/link_tokens.h"
#include "members/page_parts.h"
#include "rating/category_tree.h"
#include "registry/audit_log.h"
#include "registry/change_requests.h"
#include "registry/pending.h"
#include "registry/site_input.h"
#include "registry/site_registry.h"

namespace gr {
namespace {

// A positive decimal number of at most nine digits, else 0.
int32_t numberField(const std::string& text) {
    // Nine digits top out at 999999999, which fits int32_t, so the loop below cannot overflow; a
    // tenth digit could. Refusing a leading 0 rejects "0" and "007" alike, which lets callers read
    // a result of 0 as "no valid number".
    if (text.empty() || text.size() > 9 || text[0] == '0') return 0;
    int32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        // Shifts the digits read so far one decimal place and adds the next: "42" gives 0*10+4 =
        // 4, then 4*10+2 = 42. Signs and spaces have already ended the function with 0.
        n = n * 10 + (c - '0');
    }
    return n;
}

// The operator's two forms for one request: approve, and reject with a
// reason for the owner. `action` is the path before "approve"/"reject",
// `field` the name that carries `id`.
std::string decisionForms(const std::string& action, const char* field, const std::string& id,
                          const std::string& token) {
    // Both forms carry the same hidden part, so approve and reject name the same request. `field`
    // and `id` go into the markup unescaped: pass only literals and std::to_string output here, as
    // both callers do.
    const std::string hidden =
        token + "<input type=\"hidden\" name=\"" + field + "\" value=\"" + id + "\">";
    // The action is built by joining, so "/member/change-" becomes "/member/change-approve" and
    // "/member/change-reject". These results must match the paths that moderationPath and
    // serveModeration compare against.
    return "<form method=\"post\" action=\"" + action + "approve\">" + hidden +
           "<button type=\"submit\">Принять</button></form>\n"
           "<form method=\"post\" action=\"" +
           action + "reject\">" + hidden +
           "<label>Причина отказа: <input name=\"reason\" maxlength=\"300\" "
           "required></label> <button type=\"submit\">Отклонить</button></form>\n";
}

// The waiting change requests, each beside the site's present values, with
// its approve and reject forms.
std::string changeSections(const MemberPaths& paths, const std::string& token) {
    const std::vector<ChangeRequest> changes = waitingChanges(paths.changes);
    Registry registry;
    std::string why;
    // The registry is read only when there is a change to show beside it. A failed read is logged
    // and the page is still built, so the join requests stay reachable.
    if (!changes.empty() && !readRegistry(paths.registry, &registry, &why))
        message(0, 0, "cannot read the registry: %s", why.c_str());
    std::string out = "<h2>Изменения сайтов (" + std::to_string(changes.size()) + ")</h2>\n";
    for (const ChangeRequest& c : changes) {
        const std::string id = std::to_string(c.site);
        // Null when the registry has no site of this number; the text below then says so instead
        // of reading the site's fields.
        const RegisteredSite* site = findSite(registry, c.site);
        out += "<section class=\"change\" id=\"change-" + id + "\"><h3>Сайт № " + id + ", " +
               htmlText(c.owner) + "</h3>\n<p>Сейчас: " +
               (site ? "адрес " + htmlText(site->url) + ", раздел «" +
                           htmlText(categoryLabel(site->category)) + "»"
                     : std::string("сайта нет в реестре")) +
               "</p>\n<p>Просит: " + htmlText(changeWords(c)) + "</p>\n";
        out += decisionForms("/member/change-", "site", id, token) + "</section>\n";
    }
    return out;
}

// Builds the whole operator page and is also how the actions answer: each passes its result as
// `note`, and the page is read afresh from the stores, so it shows the state after the action. An
// empty note prints no paragraph.
MemberResponse overview(const MemberPaths& paths, const Session& s, const std::string& note) {
    PendingFile f;
    std::string why;
    {
        // The lock lives only in this block, while the requests are copied into `f`. It is
        // released before the page is built, so the slower formatting does not hold up others who
        // want the store.
        PendingLock lock;
        // The || stops at the first failure, so the store is not read without the lock, and `why`
        // holds the reason of the step that failed.
        if (!lock.lock(joinDir(paths.stat), &why) || !readPending(joinDir(paths.stat), &f, &why)) {
            message(0, 0, "cannot read the join requests: %s", why.c_str());
            return refused(503, "Заявки сейчас недоступны. Попробуйте позже.");
        }
    }
    const std::string token = formTokenField(s);
    std::string content;
    // The note is escaped here, so callers pass plain text; escaping it earlier would show the
    // entities to the operator.
    if (!note.empty()) content += "<p class=\"note\">" + htmlText(note) + "</p>\n";
    content += "<h2>Заявки (" + std::to_string(f.requests.size()) + ")</h2>\n";
    for (const PendingRequest& r : f.requests) {
        const std::string id = std::to_string(r.id);
        char when[32];
        const time_t t = static_cast<time_t>(r.time);
        struct tm local = {};
        // The time shown is in the server's local zone. The _r form fills our own struct instead
        // of the shared static one of localtime.
        localtime_r(&t, &local);
        strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
        // The title is converted from KOI8 to UTF-8 before it is escaped, because the page is
        // UTF-8; address and e-mail are only escaped. The category appears as its bare number
        // here, unlike the label in the change requests.
        content += "<section class=\"request\" id=\"request-" + id + "\"><h3>№ " + id + ": " +
                   htmlText(r.url) + "</h3><p>" + when + ", раздел " + std::to_string(r.category) +
                   ", " + htmlText(r.email) + ", «" + htmlText(koi8ToUtf8(r.title)) + "»</p>\n";
        content += decisionForms("/member/", "request", id, token) + "</section>\n";
    }
    content += changeSections(paths, token);
    // Both buttons share the name "state", and a browser sends only the value of the one pressed.
    // suspend() accepts exactly these two values, so change them in both places together.
    content +=
        "<h2>Приостановить или вернуть сайт</h2>\n<form method=\"post\" "
        "action=\"/member/suspend\">" +
        token +
        "<label>Номер сайта: <input name=\"site\" inputmode=\"numeric\" required></label> "
        "<label>Причина: <input name=\"reason\" maxlength=\"300\"></label> "
        "<button type=\"submit\" name=\"state\" value=\"suspended\">Приостановить</button> "
        "<button type=\"submit\" name=\"state\" value=\"listed\">Вернуть</button></form>\n"
        "<p><a href=\"/member/cabinet.html\">Кабинет</a></p>\n";
    MemberResponse out;
    out.body = page("Модерация", content);
    return out;
}

// Takes request `id` out of the store into *taken, recorded as approved
// as site *site (set by `before`) or rejected when it stays 0; false with
// *note.
bool takeRequest(const MemberPaths& paths, int32_t id, time_t now, const int32_t* site,
                 PendingRequest* taken, std::string* note,
                 const std::function<bool(const PendingRequest&, std::string*)>& before) {
    const std::string dir = joinDir(paths.stat);
    // Held until the function returns, across the search, `before` and the removal. Two operators
    // deciding the same request are thus served in turn, and the second finds it gone.
    PendingLock lock;
    PendingFile f;
    std::string why;
    if (!lock.lock(dir, &why) || !readPending(dir, &f, &why)) {
        message(0, 0, "cannot read the join requests: %s", why.c_str());
        return *note = "Заявки сейчас недоступны.", false;
    }
    for (const PendingRequest& r : f.requests) {
        if (r.id != id) continue;
        // `before` can veto: on false the request stays in the queue and the note it set goes back
        // to the operator.
        if (!before(r, note)) return false;
        // *site is read only now, after `before` has run. It comes as a pointer because the number
        // does not exist yet when the caller makes the call.
        if (!removePending(dir, id, *site, now, &why)) {
            message(0, 0, "cannot remove join request %d: %s", id, why.c_str());
            return *note = "Заявку не удалось убрать из очереди.", false;
        }
        *taken = r;
        return true;
    }
    return *note = "Такой заявки нет: её уже рассмотрели.", false;
}

// The owner of an approved site gets an account when the address has none
// yet, without a password: the link returned (to mail) sets it, and proves
// the address at the same time. "" when the account exists (its password
// stands) or cannot be made (logged).
std::string ownerAccountLink(const MemberPaths& paths, const std::string& address, time_t now) {
    // The normalised form is the key for both the account and the link, so every use below must
    // take `email`, not `address`.
    const std::string email = normaliseEmail(address);
    if (!plausibleEmail(email)) return "";
    // Covers the read, the write and the making of the link, so two approvals for one owner cannot
    // both find the account missing and both create it.
    AccountLock lock;
    Account account;
    std::string why, token;
    if (!lock.lock(paths.accounts, &why)) return message(0, 0, "%s", why.c_str()), "";
    const AccountRead read = readAccount(paths.accounts, email, &account, &why);
    // An account found without a password goes on to a new link. That happens when a second site
    // of the same owner is approved before the first link was used.
    if (read == AccountRead::kFound && !account.passwordHash.empty()) return "";
    if (read == AccountRead::kFailed) return message(0, 0, "%s", why.c_str()), "";
    if (read == AccountRead::kMissing) {
        // The password hash is left empty on purpose: the check above takes that as the sign that
        // the owner still has to set one.
        account = Account();
        account.email = email;
        account.created = now;
        if (!writeAccount(paths.accounts, account, &why))
            return message(0, 0, "cannot make an account: %s", why.c_str()), "";
    }
    // If this fails, the new account stays without a password. The approval still stands and the
    // mail goes out without a link; the next approval for this address tries again.
    if (!makeLink(paths.links, "reset", email, now, &token, &why))
        return message(0, 0, "cannot make a link: %s", why.c_str()), "";
    return paths.baseUrl + "/member/reset.html?token=" + token;
}

// Approval runs in three stages: the site is registered and the request removed inside
// takeRequest, then the decision is audited, then the owner is mailed. The last two begin only
// when the first has succeeded.
MemberResponse approve(const MemberPaths& paths, const MemberRequest& rq, const Session& s,
                       const Account& account, int32_t request) {
    PendingRequest r;
    std::string note;
    int32_t site = 0;
    // The site is registered first, under the registry's lock, while the
    // request is still held: a failed write leaves the request waiting.
    const bool done = takeRequest(
        paths, request, rq.now, &site, &r, &note, [&](const PendingRequest& p, std::string* why) {
            // Lock, registry and error text are local to the lambda, so the registry is free again
            // before takeRequest removes the request. The lock spans read to write, so no other
            // holder can change the file in between.
            RegistryLock lock;
            Registry registry;
            std::string error;
            if (!lock.lock(paths.registry, &error) ||
                !readRegistry(paths.registry, &registry, &error)) {
                message(0, 0, "cannot edit the registry: %s", error.c_str());
                return *why = "Реестр сейчас недоступен.", false;
            }
            // Addresses are compared by duplicateKey rather than as raw text, so spellings that
            // share a key count as one site. Every registered site is checked, suspended ones
            // included.
            for (const RegisteredSite& old : registry.sites)
                if (duplicateKey(old.url) == duplicateKey(p.url))
                    return *why =
                               "Этот адрес уже в каталоге: сайт № " + std::to_string(old.id) + ".",
                           false;
            // kLastSiteId itself may still be given out; only a number above it is refused.
            if (registry.nextId > kLastSiteId) return *why = "Номера сайтов кончились.", false;
            // The braces fill the fields by position, so a change in the order of RegisteredSite's
            // members must be followed here. The title is stored as it came in the request,
            // without conversion.
            RegisteredSite fresh{registry.nextId, p.category, true,   todayOf(rq.now),
                                 p.url,           p.email,    p.title};
            // Raised after `fresh` has taken the number and saved in the same write as the site:
            // with nextId 41 the site gets 41 and the file says 42, so the next approval cannot
            // get the same number.
            ++registry.nextId;
            insertSite(registry, fresh);
            if (!writeRegistry(paths.registry, registry, &error)) {
                message(0, 0, "cannot write the registry: %s", error.c_str());
                return *why = "Реестр не удалось записать.", false;
            }
            // Set only once the registry is written. takeRequest reads it through its pointer to
            // record the request as approved; a 0 there would record a rejection.
            site = fresh.id;
            return true;
        });
    if (!done) return overview(paths, s, note);
    const std::string id = std::to_string(site);
    audit(paths.audit, rq.now, account.email, rq.sender,
          "approve request " + std::to_string(request) + " as site " + id);
    // A request without an address is approved all the same, but gets neither an account nor a
    // mail.
    if (!r.email.empty()) {
        // Empty when the owner already has a password or no link could be made; the mail then
        // leaves out the paragraph about setting one.
        const std::string link = ownerAccountLink(paths, r.email, rq.now);
        mailMember(paths, r.email, "Сайт принят в каталог",
                   "Здравствуйте!\n\nСайт " + r.url + " принят в каталог под номером " + id +
                       ".\n\nСтатистика: " + paths.baseUrl + "/stat/" + id +
                       ".html\nКабинет участника: " + paths.baseUrl + "/member/\n" +
                       (link.empty() ? ""
                                     : "Пароль для входа в кабинет задайте по ссылке (она "
                                       "действует 24 часа):\n" +
                                           link + "\n") +
                       "\nКод счётчика для ваших страниц:\n\n" + snippetFor(site) + "\n",
                   rq.now);
    }
    return overview(paths, s, "Заявка " + std::to_string(request) + " принята: сайт № " + id + ".");
}

MemberResponse reject(const MemberPaths& paths, const MemberRequest& rq, const Session& s,
                      const Account& account, int32_t request) {
    // The reason is checked before the request is taken, because a removed request could not be
    // sent back for a better one. The limit counts bytes: the form's 300 characters need at most
    // 900 in UTF-8.
    const std::string reason = formField(rq.body, "reason");
    if (reason.empty() || reason.size() > 1000)
        return overview(paths, s, "Укажите причину отказа.");
    PendingRequest r;
    std::string note;
    // Stays 0, which makes takeRequest record a rejection. The lambda passed with it agrees to
    // everything, since a rejection has nothing to register first.
    const int32_t rejected = 0;
    if (!takeRequest(paths, request, rq.now, &rejected, &r, &note,
                     [](const PendingRequest&, std::string*) { return true; }))
        return overview(paths, s, note);
    audit(paths.audit, rq.now, account.email, rq.sender,
          "reject request " + std::to_string(request) + ": " + reason);
    if (!r.email.empty())
        mailMember(
            paths, r.email, "Заявка отклонена",
            "Здравствуйте!\n\nЗаявка на сайт " + r.url + " отклонена.\nПричина: " + reason + "\n",
            rq.now);
    return overview(paths, s, "Заявка " + std::to_string(request) + " отклонена.");
}

MemberResponse suspend(const MemberPaths& paths, const MemberRequest& rq, const Session& s,
                       const Account& account) {
    const int32_t id = numberField(formField(rq.body, "site"));
    const std::string state = formField(rq.body, "state");
    const std::string reason = formField(rq.body, "reason");
    // The reason is optional here, unlike in reject. With any other state refused at this point,
    // the assignment below can treat "not suspended" as "listed".
    if (!id || (state != "suspended" && state != "listed") || reason.size() > 1000)
        return overview(paths, s, "Укажите номер сайта.");
    RegistryLock lock;
    Registry registry;
    std::string why;
    if (!lock.lock(paths.registry, &why) || !readRegistry(paths.registry, &registry, &why)) {
        message(0, 0, "cannot edit the registry: %s", why.c_str());
        return refused(503, "Реестр сейчас недоступен. Попробуйте позже.");
    }
    // Points into `registry`, so the change to the flag is part of what writeRegistry saves. It
    // stays usable for the mail because `registry` lives to the end of the function.
    RegisteredSite* site = findSite(registry, id);
    if (!site) return overview(paths, s, "Сайта № " + std::to_string(id) + " нет в реестре.");
    // The old value is not compared: suspending a suspended site writes, audits and mails again,
    // for instance to give the owner a new reason.
    site->suspended = state == "suspended";
    if (!writeRegistry(paths.registry, registry, &why)) {
        message(0, 0, "cannot write the registry: %s", why.c_str());
        return refused(503, "Реестр не удалось записать. Попробуйте позже.");
    }
    // Gives "suspend site 12: reason", or "list site 12" when no reason was entered.
    const std::string what = (site->suspended ? "suspend site " : "list site ") +
                             std::to_string(id) + (reason.empty() ? "" : ": " + reason);
    audit(paths.audit, rq.now, account.email, rq.sender, what);
    if (!site->email.empty())
        mailMember(paths, site->email,
                   site->suspended ? "Сайт приостановлен" : "Сайт снова в каталоге",
                   "Здравствуйте!\n\nСайт № " + std::to_string(id) + " (" + site->url + ") " +
                       (site->suspended ? "приостановлен оператором и со следующей сборки не "
                                          "показывается в рейтинге."
                                        : "снова показывается в рейтинге со следующей сборки.") +
                       (reason.empty() ? "" : "\nПричина: " + reason) + "\n",
                   rq.now);
    return overview(paths, s,
                    std::string("Сайт № ") + std::to_string(id) +
                        (site->suspended ? " приостановлен." : " возвращён в рейтинг."));
}

// Approves or rejects (with the form's reason) the change request of the
// form's site: registry/change_requests.h decides, as for rating-sites.
MemberResponse decideChange(const MemberPaths& paths, const MemberRequest& rq, const Session& s,
                            const Account& account, bool approved) {
    const int32_t id = numberField(formField(rq.body, "site"));
    const std::string reason = formField(rq.body, "reason");
    if (!id) return overview(paths, s, "Укажите номер сайта.");
    // Only a rejection needs a reason; for an approval the field may be missing.
    if (!approved && (reason.empty() || reason.size() > 1000))
        return overview(paths, s, "Укажите причину отказа.");
    // Carries the mail and audit places along with the data paths, as this function, unlike
    // approve and reject, neither mails nor audits by itself.
    const ChangePlaces places{paths.registry, paths.changes, paths.mail, paths.mailFrom,
                              paths.audit};
    // The gr:: picks the function declared directly in the namespace, not this one of the same
    // name.
    const ChangeOutcome o =
        gr::decideChange(places, id, approved, reason, account.email, rq.sender, rq.now);
    const std::string number = std::to_string(id);
    // Only kDecided leaves the switch; the other cases return their own answer. A new verdict
    // needs a case that returns, or it would be reported below as accepted or rejected.
    switch (o.verdict) {
        case ChangeVerdict::kDecided:
            break;
        case ChangeVerdict::kNone:
            return overview(paths, s, "Такой заявки нет: её уже рассмотрели.");
        case ChangeVerdict::kSiteGone:
            return overview(paths, s, "Сайта № " + number + " уже нет в реестре; заявка снята.");
        case ChangeVerdict::kBadAddress:
            return overview(paths, s, "Адрес заявки не проходит проверку: отклоните её.");
        case ChangeVerdict::kTaken:
            return overview(paths, s,
                            "Этот адрес уже в каталоге: сайт № " + std::to_string(o.other) + ".");
        case ChangeVerdict::kBadCategory:
            return overview(paths, s, "Раздела заявки нет в каталоге: отклоните её.");
        // Here and in kFailed the exact cause goes to the log, while the operator gets a 503 with
        // a general text.
        case ChangeVerdict::kUnavailable:
            message(0, 0, "cannot edit the registry: %s", o.why.c_str());
            return refused(503, "Реестр сейчас недоступен. Попробуйте позже.");
        case ChangeVerdict::kFailed:
            message(0, 0, "cannot write the registry: %s", o.why.c_str());
            return refused(503, "Реестр не удалось записать. Попробуйте позже.");
    }
    return overview(paths, s,
                    "Изменение сайта № " + number + (approved ? " принято." : " отклонено."));
}

}  // namespace

// Keep this list in step with serveModeration: a path added here without a branch there would end
// up in its last line and be handled as a reject.
bool moderationPath(const std::string& path) {
    return path == "/member/operator.html" || path == "/member/approve" ||
           path == "/member/reject" || path == "/member/suspend" ||
           path == "/member/change-approve" || path == "/member/change-reject";
}

MemberResponse serveModeration(const MemberPaths& paths, const MemberRequest& rq,
                               const std::string& path, const Session& s, const Account& account) {
    // Comes before any path is looked at, so the page and all the actions below depend on this one
    // role check.
    if (account.role != AccountRole::kOperator)
        return refused(403, "Эта страница только для операторов каталога.");
    if (path == "/member/operator.html") return overview(paths, s, "");
    // The actions take their input from a form body, so opening one of their addresses directly
    // leads back to the page and changes nothing.
    if (rq.method != "POST") return redirect("/member/operator.html");
    if (path == "/member/suspend") return suspend(paths, rq, s, account);
    if (path == "/member/change-approve" || path == "/member/change-reject")
        return decideChange(paths, rq, s, account, path == "/member/change-approve");
    // Only approve and reject are left here. The other actions have returned above because their
    // forms send "site" instead of "request".
    const int32_t request = numberField(formField(rq.body, "request"));
    if (!request) return overview(paths, s, "Укажите номер заявки.");
    return path == "/member/approve" ? approve(paths, rq, s, account, request)
                                     : reject(paths, rq, s, account, request);
}

}  // namespace gr
