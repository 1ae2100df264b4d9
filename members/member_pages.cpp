// The member pages: the router, the log-in, the cabinet and its forms.
#include "members/member_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/host_identity.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/percent_decoding.h"
#include "common/settings.h"
#include "members/add_site.h"
#include "members/cabinet_stats.h"
#include "members/join_confirm.h"
#include "members/link_tokens.h"
#include "members/login_limits.h"
#include "members/moderation.h"
#include "members/page_parts.h"
#include "members/sessions.h"
#include "rating/category_tree.h"
#include "registry/accounts.h"
#include "registry/audit_log.h"
#include "registry/change_requests.h"
#include "registry/counter_code.h"
#include "registry/mail_limit.h"
#include "registry/mail_spool.h"
#include "registry/site_input.h"
#include "registry/site_registry.h"
#include "stats/site_days.h"
#include "stats/stat_chart.h"

namespace gr {

// The title is escaped here and used twice, in the head and as the heading, so callers pass it as
// plain text. `content` goes in as it is: whoever builds it must already have passed member or
// visitor text through htmlText.
std::string page(const std::string& title, const std::string& content) {
    return "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
           "<title>" +
           htmlText(title) +
           "</title><style>body{font-family:sans-serif;max-width:50em;margin:1em auto}"
           ".error{color:#aa2222}pre{background:#f4f4f4;padding:.5em;white-space:pre-wrap}"
           "</style></head><body>\n<h1>" +
           htmlText(title) + "</h1>\n" + content + "</body></html>\n";
}

// Status 303 makes the browser fetch the target with GET, so reloading the page that follows a
// post does not post again. `headers` holds further header lines, and each must end in CRLF
// because responseText puts Content-Length straight after them. `to` enters the Location line
// unescaped and so must hold no line break.
MemberResponse redirect(const std::string& to, const std::string& headers) {
    MemberResponse r;
    r.status = 303;
    r.headers = "Location: " + to + "\r\n" + headers;
    r.body = page("Переход", "<p><a href=\"" + htmlText(to) + "\">Дальше</a></p>\n");
    return r;
}

// `why` is plain text and is escaped here. The link back goes to /member/, which shows the log-in
// form or, with a live session, sends the member on to the cabinet.
MemberResponse refused(int status, const std::string& why) {
    MemberResponse r;
    r.status = status;
    r.body = page("Отказано", "<p class=\"error\">" + htmlText(why) +
                                  "</p>\n<p><a href=\"/member/\">Вход</a></p>\n");
    return r;
}

// The field must keep the name "form", since serveMember looks it up by that name and compares it
// with the session's token before it lets a change through.
std::string formTokenField(const Session& s) {
    return "<input type=\"hidden\" name=\"form\" value=\"" + s.formToken + "\">";
}

std::string snippetFor(int32_t id) {
    return counterCode(CounterCode::kImage, id, settings());
}

// The day is the local calendar day, packed as year, month and day in one number. tm_year counts
// from 1900 and tm_mon from 0, so 5 March 2024 has 124, 2 and 5 and gives 2024 * 10000 + 3 * 100 +
// 5 = 20240305. Such numbers sort in date order, but subtracting them does not count days.
int todayOf(time_t now) {
    struct tm t;
    localtime_r(&now, &t);
    return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
}

// A mail that cannot be spooled is only logged. Nothing is returned, so a caller cannot tell and
// must not make a later step depend on the mail.
void mailMember(const MemberPaths& paths, const std::string& to, const std::string& subject,
                const std::string& body, time_t now) {
    MailMessage m;
    m.from = paths.mailFrom;
    m.to = to;
    m.subject = subject;
    m.body = body;
    std::string why;
    if (!spoolMail(paths.mail, m, now, m.from.substr(m.from.find('@') + 1), &why))
        message(0, 0, "cannot spool a mail to %s: %s", to.c_str(), why.c_str());
}

// Builds the option list of a select. Category names are held in KOI8, so they are converted to
// UTF-8 before escaping. If `selected` matches no listed category, no option is marked and a
// browser preselects the first.
std::string categoryChoices(int32_t selected) {
    std::string out;
    for (int i = 0; i < nOfCategories; ++i) {
        const Category& c = cats[i];
        // The entry with id 0 is not offered; requestChangeLocked likewise refuses that id when it
        // is posted.
        if (c.id == 0) continue;
        out += "<option value=\"" + std::to_string(c.id) + "\"" +
               (c.id == selected ? " selected" : "") + ">" + htmlText(koi8ToUtf8(c.name_path)) +
               "</option>";
    }
    return out;
}

namespace {

// The one answer to a failed log-in, whether or not the address has an
// account.
constexpr const char* kBadLogin = "Неверный адрес или пароль.";

// After a failed try the typed address is put back in the form, but the password is not. An empty
// note leaves out the error paragraph, which is how the first visit gets a plain form.
std::string loginForm(const std::string& email, const std::string& note) {
    std::string out;
    if (!note.empty()) out += "<p class=\"error\">" + htmlText(note) + "</p>\n";
    out +=
        "<form method=\"post\" action=\"/member/login\">\n"
        "<p><label>Адрес e-mail: <input type=\"email\" name=\"email\" value=\"" +
        htmlText(email) +
        "\" autocomplete=\"username\" required></label></p>\n"
        "<p><label>Пароль: <input type=\"password\" name=\"password\" "
        "autocomplete=\"current-password\" required></label></p>\n"
        "<p><button type=\"submit\">Войти</button></p>\n</form>\n"
        "<p><a href=\"/member/forgot.html\">Забыли пароль?</a></p>\n";
    return out;
}

// The path of `uri` without its query.
std::string pathOf(const std::string& uri) {
    // When neither mark is found, find_first_of returns npos and substr keeps the whole string.
    // "/member/reset.html?token=x" becomes "/member/reset.html", which serveMember can compare
    // with its fixed paths.
    return uri.substr(0, uri.find_first_of("?#"));
}

// The session of the request's cookie, when it is live and of the account's
// present generation; *account gets the account.
bool currentSession(const MemberPaths& paths, const MemberRequest& rq, Session* s,
                    Account* account) {
    // No cookie, or a token the store does not know as live, ends the check before the account is
    // read. On a false result *s and *account may be partly filled, so callers go by the result
    // alone.
    const std::string token = cookieValue(rq.cookie, kSessionCookie);
    if (token.empty() || !findSession(paths.sessions, token, rq.now, s)) return false;
    std::string why;
    // The session remembers the generation the account had when it was opened or renewed. A
    // password change or reset raises the account's number, so older sessions stop matching here
    // and are closed when next used. An account that cannot be read ends the session in the same
    // way.
    if (readAccount(paths.accounts, s->email, account, &why) != AccountRead::kFound ||
        !sessionCurrent(*s, account->generation)) {
        closeSession(paths.sessions, token);
        return false;
    }
    return true;
}

// Max-Age=0 tells the browser to drop the cookie. The attributes come from the same function as at
// log-in because a browser replaces a cookie only when name, domain and path agree.
std::string endCookie(const MemberRequest& rq) {
    return std::string("Set-Cookie: ") + kSessionCookie + "=; Max-Age=0" + cookieAttributes(rq) +
           "\r\n";
}

MemberResponse login(const MemberPaths& paths, const MemberRequest& rq) {
    const std::string email = normaliseEmail(formField(rq.body, "email"));
    const std::string password = formField(rq.body, "password");
    MemberResponse r;
    // The wait is asked for before the account is read or a password hashed, so a blocked try
    // costs little work. It depends on both the address typed and the sender, the same pair that
    // loginFailed is given below.
    const int wait = loginWait(paths.limits, email, rq.sender, rq.now);
    if (wait > 0) {
        // Cyrillic letters take two bytes each in UTF-8, so this text needs a little over 100
        // bytes plus the digits. A longer wording must still fit into 200, or snprintf will cut
        // it, possibly in the middle of a letter.
        char note[200];
        snprintf(note, sizeof note, "Слишком много неудачных попыток входа. Повторите через %d с.",
                 wait);
        r.status = 429;
        r.headers = "Retry-After: " + std::to_string(wait) + "\r\n";
        r.body = page("Вход для участников", loginForm(email, note));
        return r;
    }
    Account account;
    std::string why;
    const AccountRead read = readAccount(paths.accounts, email, &account, &why);
    if (read == AccountRead::kFailed) message(0, 0, "cannot read an account: %s", why.c_str());
    // A missing account is checked against a decoy hash: the same work, the
    // same answer.
    const bool good =
        password.size() <= kMaxPasswordBytes &&
        checkPassword(password, read == AccountRead::kFound ? account.passwordHash : std::string());
    // Both conditions are needed: a match with the decoy must not let in an address that has no
    // account. A password over kMaxPasswordBytes fails without being hashed and still counts as a
    // failed try.
    if (!good || read != AccountRead::kFound) {
        loginFailed(paths.limits, email, rq.sender, rq.now);
        message(1, 0, "failed log-in from %s", hostIdentity(rq.sender).text.c_str());
        r.body = page("Вход для участников", loginForm(email, kBadLogin));
        return r;
    }
    loginSucceeded(paths.limits, email);
    Session s;
    // The account's present generation is stored with the session, and currentSession later
    // compares the two. loginSucceeded has already run by now, so a failure to open the session
    // does not count as a wrong password.
    if (!openSession(paths.sessions, account.email, account.generation, rq.now, &s, &why)) {
        message(0, 0, "cannot open a session: %s", why.c_str());
        return refused(503, "Вход сейчас невозможен. Попробуйте позже.");
    }
    audit(paths.audit, rq.now, account.email, rq.sender, "log-in");
    // The cookie travels with the redirect itself, so the browser already sends it when it asks
    // for the cabinet.
    return redirect("/member/cabinet.html", std::string("Set-Cookie: ") + kSessionCookie + "=" +
                                                s.token + cookieAttributes(rq) + "\r\n");
}

// The form asking the operator for a new address or category, and the
// request still waiting, if any.
std::string changeForm(const MemberPaths& paths, const RegisteredSite& site,
                       const std::string& token) {
    std::string out;
    ChangeRequest waiting;
    std::string why;
    // A false result covers both "no request" and "could not read"; only a non-empty `why` tells
    // them apart. In either case the form is still shown.
    if (findChange(paths.changes, site.id, &waiting, &why)) {
        out += "<p class=\"note\">Ждёт решения оператора:";
        if (!waiting.url.empty()) out += " адрес " + htmlText(waiting.url);
        // In a change request a category of 0 means that no new one was asked for, just as an
        // empty url means no new address. The comma is written only when an address stands before
        // the category.
        if (waiting.category)
            out += std::string(waiting.url.empty() ? "" : ",") + " раздел «" +
                   htmlText(categoryLabel(waiting.category)) + "»";
        out += ". До решения сайт остаётся с прежними.</p>\n";
    } else if (!why.empty()) {
        message(0, 0, "cannot read a change request: %s", why.c_str());
    }
    out += "<form method=\"post\" action=\"/member/change\">" + token +
           "<input type=\"hidden\" name=\"site\" value=\"" + std::to_string(site.id) +
           "\"><label>Новый адрес: <input name=\"url\" maxlength=\"200\" value=\"" +
           htmlText(site.url) + "\"></label> ";
    // With no more than one category there is nothing to choose, so the select is left out. The
    // post then has no "category" field, which requestChangeLocked reads as no change.
    if (nOfCategories > 1)
        out += "<label>Раздел: <select name=\"category\">" + categoryChoices(site.category) +
               "</select></label> ";
    out += "<button type=\"submit\">Попросить оператора</button></form>\n";
    return out;
}

std::string siteSection(const MemberPaths& paths, const RegisteredSite& site, const Session& s,
                        time_t now) {
    const std::string id = std::to_string(site.id);
    // The title is stored in KOI8 and converted once for both the heading and the title form
    // below. A site without a title is headed by its address, while its form field stays empty.
    const std::string title = koi8ToUtf8(site.title);
    std::string out = "<section id=\"site-" + id + "\">\n<h2>Сайт № " + id + ": " +
                      htmlText(title.empty() ? site.url : title) + "</h2>\n";
    out += "<p>Адрес: <a href=\"" + htmlText(site.url) + "\" rel=\"nofollow\">" +
           htmlText(site.url) + "</a></p>\n";
    // The text shows the address made from the settings, but the link is a path on the present
    // host. The session cookie is set for the whole host with Path=/, so it goes along with that
    // request.
    const std::string statUrl = statPageAddress(site.id, settings());
    out += "<p>Статистика: <a href=\"/stat/" + id + ".html\">" + htmlText(statUrl) + "</a> (" +
           (site.open ? "открыта всем" : "закрыта: видна только здесь") + ")</p>\n";
    // Summed over the counting hosts' directories; the live counters of
    // this home count only when its own stat is one of them.
    SiteDay days[kChartDays];
    // The days are filled oldest first: the last element, kChartDays - 1, is the day given by
    // todayOf, and it is the one shown as today's numbers.
    readSiteDays(memberStatDirs(paths), paths.stat, site.id, todayOf(now), days);
    const SiteDay& today = days[kChartDays - 1];
    out += "<p class=\"today\">Сегодня: посещений " + std::to_string(today.hits) +
           ", посетителей " + std::to_string(today.hosts) + "</p>\n";
    // The string serves as the drawing buffer at its full size and is then cut to the length
    // drawDayChart returns. The call, being the argument, finishes before resize runs, so the
    // pointer from data() is still good while drawing. The chart text is KOI8 and is converted
    // before output.
    std::string chart(kChartSize, '\0');
    chart.resize(static_cast<size_t>(drawDayChart(days, kChartDays, chart.data(), kChartSize)));
    out += "<div class=\"chart\">" + koi8ToUtf8(chart) + "</div>\n";
    out += cabinetDetails(paths, site.id, now);
    out += "<h3>Код счётчика</h3>\n<pre class=\"snippet\">" + htmlText(snippetFor(site.id)) +
           "</pre>\n<p>Или, вместо него, кнопка с числами:</p>\n<pre class=\"button\">" +
           htmlText(counterCode(CounterCode::kButton, site.id, settings())) + "</pre>\n";
    const std::string token = formTokenField(s);
    // The hidden site number comes back from the browser and proves nothing, so ownedSite checks
    // it again on each post. maxlength is likewise only a help to the typist: checkTitle and
    // checkDescription decide.
    out += "<form method=\"post\" action=\"/member/title\">" + token +
           "<input type=\"hidden\" name=\"site\" value=\"" + id +
           "\"><label>Название: <input name=\"title\" maxlength=\"100\" value=\"" +
           htmlText(title) + "\"></label> <button type=\"submit\">Сохранить</button></form>\n";
    out += "<form method=\"post\" action=\"/member/description\">" + token +
           "<input type=\"hidden\" name=\"site\" value=\"" + id +
           "\"><label>Описание: <textarea name=\"description\" maxlength=\"500\" rows=\"3\" "
           "cols=\"60\">" +
           htmlText(koi8ToUtf8(site.description)) +
           "</textarea></label> <button type=\"submit\">Сохранить</button></form>\n";
    out += changeForm(paths, site, token);
    if (site.suspended)
        out +=
            "<p class=\"error\">Сайт приостановлен оператором и не показывается в рейтинге.</p>\n";
    // The hidden field carries the state wanted, not the present one: an open site posts 0, a
    // closed one posts 1. Sending the form twice therefore gives the same result and does not
    // switch the state back.
    out += "<form method=\"post\" action=\"/member/stats\">" + token +
           "<input type=\"hidden\" name=\"site\" value=\"" + id +
           "\"><input type=\"hidden\" name=\"open\" value=\"" + (site.open ? "0" : "1") +
           "\"><button type=\"submit\">" +
           (site.open ? "Закрыть статистику" : "Открыть статистику") + "</button></form>\n";
    // A browser sends a checkbox only when it is ticked, so without the tick "sure" is missing and
    // editSiteLocked leaves the site in place.
    out += "<form method=\"post\" action=\"/member/leave\">" + token +
           "<input type=\"hidden\" name=\"site\" value=\"" + id +
           "\"><label><input type=\"checkbox\" name=\"sure\" value=\"1\" required> "
           "удалить сайт из каталога (номер не будет выдан снова)</label> "
           "<button type=\"submit\">Покинуть каталог</button></form>\n</section>\n";
    return out;
}

// The account's requests that wait for the operator (its further sites and
// confirmed joins), so that a site asked for does not seem lost until it is
// approved; "" when none waits or the store cannot be read (logged).
std::string waitingRequests(const MemberPaths& paths, const Account& account) {
    const std::string dir = joinDir(paths.stat);
    PendingFile pending;
    std::string why;
    {
        // The inner block lets go of the join store's lock as soon as the requests are copied into
        // `pending`; the list is built without it.
        PendingLock lock;
        if (!lock.lock(dir, &why) || !readPending(dir, &pending, &why)) {
            message(0, 0, "cannot read the join requests: %s", why.c_str());
            return "";
        }
    }
    std::string out;
    for (const PendingRequest& r : pending.requests) {
        // The address in a request is normalised before the comparison, while account.email is
        // taken to be in that form already. The same rule decides who owns a site in cabinet and
        // ownedSite.
        if (normaliseEmail(r.email) != account.email) continue;
        out += "<li>Заявка № " + std::to_string(r.id) + ": " + htmlText(r.url) +
               " ждёт проверки администратором каталога.</li>\n";
    }
    return out.empty() ? "" : "<h2>Заявки</h2>\n<ul>\n" + out + "</ul>\n";
}

// The registry is read afresh on each call, so after an edit the page shows what was just written.
// `note` is plain text and is escaped here. A registry that cannot be read gives a 503 instead of
// a page that seems to show no sites.
MemberResponse cabinet(const MemberPaths& paths, const MemberRequest& rq, const Session& s,
                       const Account& account, const std::string& note) {
    Registry registry;
    std::string why;
    if (!readRegistry(paths.registry, &registry, &why)) {
        message(0, 0, "cannot read the registry: %s", why.c_str());
        return refused(503, "Кабинет сейчас недоступен. Попробуйте позже.");
    }
    std::string content = "<p>Вы вошли как " + htmlText(account.email) + ".</p>\n";
    if (!note.empty()) content += "<p class=\"note\">" + htmlText(note) + "</p>\n";
    // The count serves only the "no site" message, which also needs an empty waiting list: a
    // member whose first request still waits sees that request instead.
    int owned = 0;
    for (const RegisteredSite& site : registry.sites) {
        if (normaliseEmail(site.email) != account.email) continue;
        content += siteSection(paths, site, s, rq.now);
        ++owned;
    }
    const std::string waiting = waitingRequests(paths, account);
    if (owned == 0 && waiting.empty())
        content += "<p>За этим адресом нет ни одного сайта каталога.</p>\n";
    content += waiting;
    content += "<p><a href=\"/member/add.html\">Добавить ещё сайт</a></p>\n";
    if (account.role == AccountRole::kOperator)
        content += "<p><a href=\"/member/operator.html\">Модерация: заявки и сайты</a></p>\n";
    // The same hidden field goes into the password form and the log-out form, since both paths are
    // among kPosts and pass the token check in serveMember.
    const std::string token = formTokenField(s);
    content += "<h2>Пароль</h2>\n<form method=\"post\" action=\"/member/password\">" + token +
               "<p><label>Нынешний: <input type=\"password\" name=\"old\" "
               "autocomplete=\"current-password\" required></label></p>"
               "<p><label>Новый (не короче 10 знаков): <input type=\"password\" name=\"new\" "
               "autocomplete=\"new-password\" required></label></p>"
               "<p><button type=\"submit\">Сменить пароль</button></p></form>\n"
               "<form method=\"post\" action=\"/member/logout\">" +
               token + "<button type=\"submit\">Выйти</button></form>\n";
    MemberResponse r;
    r.body = page("Кабинет участника", content);
    return r;
}

// The site `field` of the post names, when the account owns it: its number,
// else 0.
int32_t ownedSite(const Registry& registry, const Account& account, const std::string& field) {
    // At most six digits are taken, so the largest number is 999999 and the int32_t cannot
    // overflow. "42" is built as 4, then 4 * 10 + 2 = 42; "", "007" and "12a" give 0.
    if (field.empty() || field.size() > 6 || field[0] == '0') return 0;
    int32_t id = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return 0;
        id = id * 10 + (c - '0');
    }
    const RegisteredSite* site = findSite(registry, id);
    // A site that does not exist and one that belongs to somebody else both give 0, so the answer
    // to the member is the same. Callers rely on 0 never being a site's number.
    return site && normaliseEmail(site->email) == account.email ? id : 0;
}

// What a change made under the registry's lock comes to: a refusal, or
// the note the cabinet shows. The cabinet is written once the lock is gone,
// since it takes the join store's lock, which the operator's approval takes
// before the registry's.
struct Edited {
    // When this is set it is the complete answer and `note` is not used. Otherwise the cabinet is
    // shown with the note, which may report success or say why the input was not taken.
    std::optional<MemberResponse> refusedWith;
    std::string note;
    static Edited with(std::string note) { return {std::nullopt, std::move(note)}; }
    static Edited refusal(int status, const std::string& text) {
        return {refused(status, text), ""};
    }
};

// serveMember picks the value from the path. The switch in editSiteLocked must have a case for
// each one, as it sets both the note and the audit text.
enum class SiteEdit { kTitle, kDescription, kStats, kLeave };

Edited editSiteLocked(const MemberPaths& paths, const MemberRequest& rq, const Account& account,
                      SiteEdit edit) {
    // The lock is held from the read to the write, until the function returns. If it were taken
    // only for writing, two edits at once could start from the same copy and the later write would
    // lose the earlier one.
    RegistryLock lock;
    Registry registry;
    std::string why;
    if (!lock.lock(paths.registry, &why) || !readRegistry(paths.registry, &registry, &why)) {
        message(0, 0, "cannot edit the registry: %s", why.c_str());
        return Edited::refusal(503, "Изменение сейчас невозможно. Попробуйте позже.");
    }
    const int32_t id = ownedSite(registry, account, formField(rq.body, "site"));
    if (!id) return Edited::refusal(403, "Этот сайт не принадлежит вашей учётной записи.");
    // This points into registry.sites, so changing *site changes the copy that writeRegistry
    // saves. ownedSite has just found the number in the same registry, hence no null check. The
    // early returns in the switch leave the file untouched, since only the copy in memory may have
    // changed.
    RegisteredSite* site = findSite(registry, id);
    std::string note, what;
    switch (edit) {
        case SiteEdit::kTitle: {
            std::string koi8;
            if (!checkTitle(formField(rq.body, "title"), &koi8, &why))
                return Edited::with(
                    "Название не принято: допустимы до 100 знаков русского и "
                    "латинского алфавита, без управляющих символов.");
            site->title = koi8;
            note = "Название сохранено: в рейтинге оно появится после ближайшей сборки.";
            what = "title of site " + std::to_string(id);
            break;
        }
        case SiteEdit::kDescription: {
            std::string koi8;
            if (!checkDescription(formField(rq.body, "description"), &koi8, &why))
                return Edited::with(
                    "Описание не принято: допустимы до 500 знаков русского и "
                    "латинского алфавита, без управляющих символов.");
            site->description = koi8;
            note = "Описание сохранено.";
            what = "description of site " + std::to_string(id);
            break;
        }
        case SiteEdit::kStats:
            // Only "1" opens the statistics; a missing field or another value closes them.
            site->open = formField(rq.body, "open") == "1";
            note = site->open ? "Статистика открыта." : "Статистика закрыта.";
            what = std::string(site->open ? "open" : "close") + " statistics of site " +
                   std::to_string(id);
            break;
        case SiteEdit::kLeave: {
            if (formField(rq.body, "sure") != "1") return Edited::with("Удаление не подтверждено.");
            std::vector<RegisteredSite>& v = registry.sites;
            // v.size() is read again on each round, so the loop stays within the vector after an
            // erase. Once the element is gone `site` no longer points at this site, so the lines
            // after the switch use `id`.
            for (size_t i = 0; i < v.size(); ++i)
                if (v[i].id == id) v.erase(v.begin() + static_cast<long>(i));
            note = "Сайт удалён из каталога; из рейтинга он уйдёт после ближайшей сборки.";
            what = "leave with site " + std::to_string(id);
            break;
        }
    }
    // This is the point where the edit takes effect. The audit line and the dropping of a waiting
    // change come after it, so neither happens for an edit that was not saved.
    if (!writeRegistry(paths.registry, registry, &why)) {
        message(0, 0, "cannot write the registry: %s", why.c_str());
        return Edited::refusal(503, "Изменение сейчас невозможно. Попробуйте позже.");
    }
    // A site that has left should not keep a change request waiting for the operator. By now the
    // site is already removed, so a failure here is logged and the member still gets the success
    // note.
    if (edit == SiteEdit::kLeave && !dropChange(paths.changes, id, &why))
        message(0, 0, "%s", why.c_str());
    audit(paths.audit, rq.now, account.email, rq.sender, what);
    return Edited::with(note);
}

// A request to the operator for a new address and/or category of an own
// site. The address is checked as the operator's tool checks it and must
// not be another site's; the registry stays as it is until the operator
// approves (moderation.cpp).
Edited requestChangeLocked(const MemberPaths& paths, const MemberRequest& rq,
                           const Account& account) {
    // The registry is only read here, yet the lock is kept until storeChange is done. Ownership
    // and the search for duplicates thus still hold for the registry when the request is stored.
    RegistryLock lock;
    Registry registry;
    std::string why;
    if (!lock.lock(paths.registry, &why) || !readRegistry(paths.registry, &registry, &why)) {
        message(0, 0, "cannot read the registry: %s", why.c_str());
        return Edited::refusal(503, "Изменение сейчас невозможно. Попробуйте позже.");
    }
    const int32_t id = ownedSite(registry, account, formField(rq.body, "site"));
    if (!id) return Edited::refusal(403, "Этот сайт не принадлежит вашей учётной записи.");
    const RegisteredSite* site = findSite(registry, id);
    ChangeRequest change;
    change.site = id;
    change.owner = account.email;
    change.time = rq.now;
    const std::string typed = formField(rq.body, "url");
    // An empty field means that the address is to stay, and change.url is left empty.
    // normaliseAddress gives the form that is compared and stored, not the text as typed.
    if (!typed.empty()) {
        std::string url;
        if (!normaliseAddress(typed, &url, &why))
            return Edited::with(
                "Адрес не принят: нужен адрес вида https://example.ru/ не длиннее 100 "
                "знаков, без пробелов.");
        // Addresses are compared by duplicateKey, so two spellings with the same key count as one
        // site. The member's own site is skipped, which allows a change to another spelling of its
        // present address.
        for (const RegisteredSite& other : registry.sites)
            if (other.id != id && duplicateKey(other.url) == duplicateKey(url))
                return Edited::with("Этот адрес уже в каталоге: сайт № " +
                                    std::to_string(other.id) + ".");
        if (url != site->url) change.url = url;
    }
    const std::string field = formField(rq.body, "category");
    if (!field.empty()) {
        // std::stoi throws on text without digits and on numbers too large for int. Checking for
        // one to six digits first rules out both, and other input ends as a null category.
        const Category* c =
            field.size() <= 6 && field.find_first_not_of("0123456789") == std::string::npos
                ? categoryById(std::stoi(field))
                : nullptr;
        if (!c || c->id == 0) return Edited::with("Выберите раздел каталога.");
        if (c->id != site->category) change.category = c->id;
    }
    // The form arrives filled in with the present address and category, so pressing the button
    // without editing comes here. Without this test the operator would get a request that asks for
    // nothing.
    if (change.url.empty() && !change.category)
        return Edited::with("Адрес и раздел те же, что сейчас: менять нечего.");
    if (!storeChange(paths.changes, change, &why)) {
        message(0, 0, "cannot store a change request: %s", why.c_str());
        return Edited::refusal(503, "Изменение сейчас невозможно. Попробуйте позже.");
    }
    audit(paths.audit, rq.now, account.email, rq.sender,
          "change request for site " + std::to_string(id) +
              (change.url.empty() ? "" : ": address " + change.url) +
              (change.category ? (change.url.empty() ? ": " : ", ") + std::string("category ") +
                                     std::to_string(change.category)
                               : ""));
    return Edited::with(
        "Заявка на изменение отправлена оператору; до его решения сайт остаётся с "
        "прежними адресом и разделом.");
}

MemberResponse editSite(const MemberPaths& paths, const MemberRequest& rq, const Session& s,
                        const Account& account, SiteEdit edit) {
    // The copy of the registry that was edited is not passed on; cabinet reads the file again.
    // That is why editSiteLocked must have written it before returning.
    const Edited e = editSiteLocked(paths, rq, account, edit);
    return e.refusedWith ? *e.refusedWith : cabinet(paths, rq, s, account, e.note);
}

MemberResponse requestChange(const MemberPaths& paths, const MemberRequest& rq, const Session& s,
                             const Account& account) {
    const Edited e = requestChangeLocked(paths, rq, account);
    return e.refusedWith ? *e.refusedWith : cabinet(paths, rq, s, account, e.note);
}

// The session is taken by value because renewSession changes it, and the cabinet shown at the end
// must be drawn from the renewed one, not from the one the request came with.
MemberResponse changePassword(const MemberPaths& paths, const MemberRequest& rq, Session s,
                              const Account& current) {
    const std::string oldPassword = formField(rq.body, "old");
    const std::string newPassword = formField(rq.body, "new");
    AccountLock lock;
    Account account;
    std::string why;
    // The account is read again under the lock. `current` was read before the lock was taken, and
    // writing it back could undo a change made in between.
    if (!lock.lock(paths.accounts, &why) ||
        readAccount(paths.accounts, current.email, &account, &why) != AccountRead::kFound) {
        message(0, 0, "cannot change a password: %s", why.c_str());
        return refused(503, "Смена пароля сейчас невозможна. Попробуйте позже.");
    }
    // The length is tested first, so an overlong password is refused without the cost of hashing.
    // The check uses the hash just read under the lock.
    if (oldPassword.size() > kMaxPasswordBytes || !checkPassword(oldPassword, account.passwordHash))
        return cabinet(paths, rq, s, account, "Нынешний пароль указан неверно.");
    if (const std::string problem = passwordProblem(newPassword, account.email); !problem.empty())
        return cabinet(paths, rq, s, account, problem);
    // The new hash goes only into the copy in memory. The stored account keeps its old password
    // until writeAccount, so the returns up to that point change nothing.
    if (!hashPassword(newPassword, &account.passwordHash, &why)) {
        message(0, 0, "cannot hash a password: %s", why.c_str());
        return refused(503, "Смена пароля сейчас невозможна. Попробуйте позже.");
    }
    // A new generation ends every other session; this one is carried over.
    ++account.generation;
    // The account is written first and the session renewed second, with the same generation
    // number. If the write fails, || stops there and the session keeps matching the unchanged
    // account.
    if (!writeAccount(paths.accounts, account, &why) ||
        !renewSession(paths.sessions, &s, account.generation, rq.now, &why)) {
        message(0, 0, "cannot change a password: %s", why.c_str());
        return refused(503, "Смена пароля сейчас невозможна. Попробуйте позже.");
    }
    audit(paths.audit, rq.now, account.email, rq.sender, "password change");
    return cabinet(paths, rq, s, account, "Пароль изменён; другие сеансы завершены.");
}

// The one answer to a reset request, whether or not the address has an
// account.
constexpr const char* kResetSent =
    "Если этот адрес принадлежит участнику, на него отправлено письмо со ссылкой для "
    "смены пароля. Ссылка действует 24 часа.";

std::string forgotForm() {
    return "<form method=\"post\" action=\"/member/forgot.html\">\n"
           "<p><label>Адрес e-mail: <input type=\"email\" name=\"email\" required></label></p>\n"
           "<p><button type=\"submit\">Прислать ссылку</button></p>\n</form>\n";
}

// GET and HEAD show the form. A post ends on the same page whatever happened: an unknown address,
// a used-up mail turn and a failed spool differ only in the log and the audit file.
MemberResponse forgot(const MemberPaths& paths, const MemberRequest& rq) {
    MemberResponse r;
    if (rq.method != "POST") {
        r.body = page("Сброс пароля", forgotForm());
        return r;
    }
    const std::string email = normaliseEmail(formField(rq.body, "email"));
    Account account;
    std::string why, token;
    // The order matters: a mail turn is taken only when the account was found, and a link is made
    // only once the turn is granted. Refused requests therefore leave no new links in the store.
    if (readAccount(paths.accounts, email, &account, &why) == AccountRead::kFound &&
        takeMailTurn(MailTurns{paths.limits}, "reset", account.email, rq.now)) {
        MailMessage m;
        m.from = paths.mailFrom;
        m.to = account.email;
        m.subject = "Смена пароля в каталоге";
        // The word "reset" ties the link to its purpose and must be the same as in the peekLink
        // and takeLink calls of reset(). The link stands for account.email, which reset() gets
        // back from the token.
        if (!makeLink(paths.links, "reset", account.email, rq.now, &token, &why)) {
            message(0, 0, "cannot make a reset link: %s", why.c_str());
        } else {
            m.body =
                "Здравствуйте!\n\nКто-то, возможно вы, попросил сменить пароль учётной "
                "записи " +
                account.email +
                " в каталоге.\nЧтобы задать новый пароль, откройте в течение 24 часов "
                "ссылку:\n\n" +
                paths.baseUrl + "/member/reset.html?token=" + token +
                "\n\nЕсли вы ничего не просили, не обращайте внимания на это письмо: "
                "пароль останется прежним.\n";
            const std::string domain = m.from.substr(m.from.find('@') + 1);
            if (!spoolMail(paths.mail, m, rq.now, domain, &why))
                message(0, 0, "cannot spool a reset mail: %s", why.c_str());
            else
                audit(paths.audit, rq.now, account.email, rq.sender, "password reset mailed");
        }
    }
    r.body = page("Сброс пароля", "<p>" + htmlText(kResetSent) + "</p>\n");
    return r;
}

// A query has the same name=value&name=value shape as a form body, so formField can read it:
// "/member/reset.html?token=abc" gives "abc" for "token". Without a '?' the result is empty, like
// a missing field.
std::string queryField(const std::string& uri, const char* name) {
    const size_t q = uri.find('?');
    return q == std::string::npos ? "" : formField(uri.substr(q + 1), name);
}

MemberResponse reset(const MemberPaths& paths, const MemberRequest& rq) {
    const bool post = rq.method == "POST";
    const std::string token = post ? formField(rq.body, "token") : queryField(rq.uri, "token");
    const std::string expired =
        "Ссылка недействительна: она уже использована или устарела. Запросите новую.";
    if (!post) {
        // Showing the form only looks at the link and does not use it up, so opening or reloading
        // the page leaves it good for the post. The token then travels in a hidden field.
        if (peekLink(paths.links, token, "reset", rq.now).empty()) return refused(403, expired);
        MemberResponse r;
        r.body = page("Новый пароль",
                      "<form method=\"post\" action=\"/member/reset.html\">"
                      "<input type=\"hidden\" name=\"token\" value=\"" +
                          htmlText(token) +
                          "\"><p><label>Новый пароль (не короче 10 знаков): <input "
                          "type=\"password\" name=\"new\" autocomplete=\"new-password\" "
                          "required></label></p><p><button type=\"submit\">Сохранить</button></p>"
                          "</form>\n");
        return r;
    }
    const std::string password = formField(rq.body, "new");
    // The address comes from the link store, not from the form, so the token alone decides whose
    // password is changed. Here too the link is only looked at; it is spent further down.
    const std::string email = peekLink(paths.links, token, "reset", rq.now);
    if (email.empty()) return refused(403, expired);
    // The rules first, so a refused password leaves the link usable.
    if (const std::string problem = passwordProblem(password, email); !problem.empty()) {
        MemberResponse r;
        r.body = page("Новый пароль", "<p class=\"error\">" + htmlText(problem) +
                                          "</p><p><a href=\"/member/reset.html?token=" +
                                          htmlText(token) + "\">Ещё раз</a></p>\n");
        return r;
    }
    // Now the link is spent. Of two posts with the same token, the one that comes second gets an
    // empty address here, which cannot equal the non-empty `email`, and is refused. The failures
    // below come after this point, so they leave the member needing a new link.
    if (takeLink(paths.links, token, "reset", rq.now) != email) return refused(403, expired);
    AccountLock lock;
    Account account;
    std::string why;
    // The account is locked before it is read and stays locked until it is written, as in
    // changePassword. The || chain stops at the first failure, and `why` then tells the log which
    // step it was.
    if (!lock.lock(paths.accounts, &why) ||
        readAccount(paths.accounts, email, &account, &why) != AccountRead::kFound ||
        !hashPassword(password, &account.passwordHash, &why)) {
        message(0, 0, "cannot reset a password: %s", why.c_str());
        return refused(503, "Смена пароля сейчас невозможна. Попробуйте позже.");
    }
    // Every session of the account ends.
    ++account.generation;
    if (!writeAccount(paths.accounts, account, &why)) {
        message(0, 0, "cannot reset a password: %s", why.c_str());
        return refused(503, "Смена пароля сейчас невозможна. Попробуйте позже.");
    }
    // The failed tries counted for this address are cleared, so a member who forgot the password
    // is not kept waiting by them. No session is opened here: the member logs in with the new
    // password.
    loginSucceeded(paths.limits, email);
    audit(paths.audit, rq.now, email, rq.sender, "password reset");
    MemberResponse r;
    r.body = page("Новый пароль", "<p>Пароль изменён. <a href=\"/member/\">Войти</a></p>\n");
    return r;
}

}  // namespace

// `stats` is left empty here. readMemberStats fills it from the environment, and until then
// memberStatDirs falls back on `stat`.
MemberPaths memberPaths() {
    MemberPaths p;
    p.accounts = accountsDir();
    p.registry = homePath("conf/sites");
    p.sessions = homePath("stat/members/sessions");
    p.limits = homePath("stat/members/limits");
    p.stat = homePath("stat");
    p.audit = homePath("logs/audit.log");
    p.links = homePath("stat/members/links");
    p.changes = changesDir();
    p.mail = mailSpoolDir();
    p.joinMail = joinMailSpoolDir();
    p.mailFrom = mailFromSetting();
    const char* base = getenv("RATING_MEMBERS_URL");
    p.baseUrl = base && *base ? base : settings().serverAddress;
    while (!p.baseUrl.empty() && p.baseUrl.back() == '/') p.baseUrl.pop_back();
    return p;
}

// Returns false with a reason in *why when the list is not usable; paths->stats may then hold the
// directories read before the bad one. Clearing it first makes a repeated call start anew.
bool readMemberStats(MemberPaths* paths, std::string* why) {
    paths->stats.clear();
    const char* value = getenv("RATING_MEMBER_STATS");
    const std::string list = value ? value : "";
    // The loop splits at ':' and ends when `at` passes the size. For "/a:/b" it takes "/a" and
    // sets at = 3, then takes "/b" and sets at = 6, past the size of 5. An empty list gives one
    // empty piece, which is skipped.
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        // Slashes at the end are removed so that "/a/" and "/a" count as the same directory in the
        // test for repeats. A lone "/" is kept.
        std::string dir = list.substr(at, end - at);
        at = end + 1;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (dir.empty()) continue;
        if (dir[0] != '/') {
            *why =
                "RATING_MEMBER_STATS must list absolute directories separated by ':', not " + list;
            return false;
        }
        // The statistics of the listed directories are added up, so a repeat has to be an error
        // and cannot simply be ignored. The names are compared as text.
        for (const std::string& seen : paths->stats)
            if (seen == dir) {
                *why = "RATING_MEMBER_STATS names " + dir + " twice: its days would count twice";
                return false;
            }
        paths->stats.push_back(dir);
    }
    if (paths->stats.empty()) paths->stats.push_back(paths->stat);
    return true;
}

// Gives at least one directory even for paths that did not go through readMemberStats.
std::vector<std::string> memberStatDirs(const MemberPaths& paths) {
    return paths.stats.empty() ? std::vector<std::string>{paths.stat} : paths.stats;
}

// The order of the tests is the rule here: pages open to everybody, then unknown paths, then the
// session, then reading, and only after the form token the changes. A new path has to be placed by
// what it needs.
MemberResponse serveMember(const MemberPaths& paths, const MemberRequest& rq) {
    const std::string path = pathOf(rq.uri);
    const bool post = rq.method == "POST";
    if (!post && rq.method != "GET" && rq.method != "HEAD")
        return refused(405, "Этот метод здесь не принимается.");
    Session s;
    Account account;
    // The session is looked up before the routing because the log-in page and the owner's export
    // also depend on it. `s` and `account` mean something only when `in` is true.
    const bool in = currentSession(paths, rq, &s, &account);
    if (path == "/member/" || path == "/member/index.html") {
        if (in) return redirect("/member/cabinet.html");
        MemberResponse r;
        r.body = page("Вход для участников", loginForm("", ""));
        return r;
    }
    if (path == "/member/login") {
        // Reloading or typing this address arrives as GET without a password, so it leads to the
        // form and does not count as a failed try.
        if (!post) return redirect("/member/");
        return login(paths, rq);
    }
    // The reset and confirmation pages are matched before the session test further down, since a
    // visitor who has forgotten the password or is still joining cannot be asked to log in.
    if (path == "/member/forgot.html") return forgot(paths, rq);
    if (path == "/member/reset.html") return reset(paths, rq);
    if (path == "/member/confirm.html") return serveJoinConfirm(paths, rq);
    if (ownerExportPath(path)) return serveOwnerExport(paths, rq, in, account);
    // These are the changes handled in this file, and they are accepted by POST only. A path
    // missing from the list is answered with 404, so a new one must be added here and also get its
    // own branch at the end of the function.
    static const char* const kPosts[] = {"/member/logout", "/member/title", "/member/description",
                                         "/member/stats",  "/member/leave", "/member/password",
                                         "/member/change"};
    bool changing = false;
    for (const char* p : kPosts) changing |= path == p;
    const bool moderating = moderationPath(path);
    const bool adding = path == "/member/add.html";
    if (path != "/member/cabinet.html" && !changing && !moderating && !adding)
        return refused(404, "Нет такой страницы.");
    // From here on `s` and `account` are valid. Unknown paths were answered before this, so a
    // visitor without a session gets 404 for them and not the log-in form.
    if (!in) return redirect("/member/");
    if (adding && !post) return serveAddSite(paths, rq, s, account);
    // Moderation pages that are only read go out here without a form token, as does operator.html
    // whatever the method. Posts to the other moderation paths wait until the token has been
    // checked.
    if (moderating && (!post || path == "/member/operator.html"))
        return serveModeration(paths, rq, path, s, account);
    // With the three flags false the path can only be cabinet.html. Below this line one of them is
    // true.
    if (!changing && !moderating && !adding) return cabinet(paths, rq, s, account, "");
    // A GET on a path that makes changes, for example a typed address, changes nothing and leads
    // to the cabinet.
    if (!post) return redirect("/member/cabinet.html");
    // Every change carries the session's own form token: a page of another
    // site cannot post in the owner's name.
    if (!sameSecret(formField(rq.body, "form"), s.formToken)) {
        message(1, 0, "post to %s without its form token, from %s", path.c_str(),
                hostIdentity(rq.sender).text.c_str());
        return refused(403, "Форма устарела: откройте кабинет заново.");
    }
    if (moderating) return serveModeration(paths, rq, path, s, account);
    if (adding) return serveAddSite(paths, rq, s, account);
    // The session is removed from the store as well as from the browser, so a copy of the cookie
    // kept elsewhere stops working too.
    if (path == "/member/logout") {
        closeSession(paths.sessions, s.token);
        audit(paths.audit, rq.now, account.email, rq.sender, "log-out");
        return redirect("/member/", endCookie(rq));
    }
    if (path == "/member/password") return changePassword(paths, rq, s, account);
    if (path == "/member/change") return requestChange(paths, rq, s, account);
    // The last alternative is not tested: what is left counts as /member/leave. A path added to
    // kPosts without a branch of its own above would therefore end up as kLeave.
    return editSite(paths, rq, s, account,
                    path == "/member/title"         ? SiteEdit::kTitle
                    : path == "/member/description" ? SiteEdit::kDescription
                    : path == "/member/stats"       ? SiteEdit::kStats
                                                    : SiteEdit::kLeave);
}

// The answer starts with a "Status:" line, as a CGI program gives it, not with an HTTP status
// line. A status missing from the list gets the words "Service Unavailable", meant for 503, so a
// new status needs its own row.
std::string responseText(const MemberResponse& r) {
    const char* reason = r.status == 200   ? "OK"
                         : r.status == 303 ? "See Other"
                         : r.status == 400 ? "Bad Request"
                         : r.status == 403 ? "Forbidden"
                         : r.status == 404 ? "Not Found"
                         : r.status == 405 ? "Method Not Allowed"
                         : r.status == 413 ? "Payload Too Large"
                         : r.status == 429 ? "Too Many Requests"
                                           : "Service Unavailable";
    // no-store keeps these pages, with their form tokens and personal data, out of caches.
    // r.headers must be empty or end in CRLF, or it would run into Content-Length. size() counts
    // bytes, which is what that header needs for UTF-8 text.
    return "Status: " + std::to_string(r.status) + " " + reason + "\r\nContent-Type: " +
           (r.contentType.empty() ? "text/html; charset=utf-8" : r.contentType) +
           "\r\nCache-Control: no-store\r\n"
           "X-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\n"
           "Referrer-Policy: same-origin\r\n" +
           r.headers + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
}

// Secure is left out only for a request without https from 127.x.x.x or ::1, so that the pages can
// be tried on the same machine over plain http. HttpOnly hides the cookie from scripts, and
// SameSite=Lax keeps it off posts coming from other sites.
std::string cookieAttributes(const MemberRequest& rq) {
    const HostIdentity who = hostIdentity(rq.sender);
    const bool loopback =
        (who.kind == HostIdentity::kIpv4 && who.bytes[0] == 127) || rq.sender == "::1";
    return std::string("; Path=/; HttpOnly") + (rq.https || !loopback ? "; Secure" : "") +
           "; SameSite=Lax";
}

std::string cookieValue(const std::string& header, const char* name) {
    const size_t n = strlen(name);
    size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
        // find returns npos for the last cookie, and min turns that into the end of the header.
        // For "a=1; sid=xyz" and the name "sid", the second round has at = 5 and end = 12, and the
        // value is the 12 - 5 - 3 - 1 = 3 characters from position 9: "xyz".
        const size_t end = std::min(header.find(';', at), header.size());
        // The '=' must follow the name at once, so looking for "sid" does not stop at "sid2=x".
        // The first match wins, and the value is returned as it stands, without decoding.
        if (header.compare(at, n, name) == 0 && at + n < header.size() && header[at + n] == '=')
            return header.substr(at + n + 1, end - at - n - 1);
        at = end;
    }
    return "";
}

// The first field of that name wins, and a missing field gives the same "" as an empty one. In
// "a=1&b=2+3" the field "b" has at = 4 and end = 9; the three characters from position 6 are
// "2+3", decoded to "2 3" because a form writes a space as '+'. Names are compared undecoded.
std::string formField(const std::string& body, const char* name) {
    const size_t n = strlen(name);
    size_t at = 0;
    while (at <= body.size()) {
        const size_t end = std::min(body.find('&', at), body.size());
        if (body.compare(at, n, name) == 0 && at + n < body.size() && body[at + n] == '=')
            return percentDecode(std::string_view(body).substr(at + n + 1, end - at - n - 1),
                                 PlusSign::kSpace);
        at = end + 1;
    }
    return "";
}

// Both kinds of quotes are replaced, so the result fits in element text and in quoted attributes
// alike. Use it once per value: a second pass would replace the '&' of the entities. UTF-8 letters
// pass unchanged, since their bytes are never equal to these ASCII characters.
std::string htmlText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace gr
