// The join form. Every field a sender typed goes back into the form
// HTML-escaped; the program writes nothing but stat/join/, whatever it is
// sent.
#include "site/join_page.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/escaping.h"
#include "common/fcgi.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/percent_decoding.h"
#include "common/settings.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "registry/accounts.h"
#include "registry/catalog_order.h"
#include "registry/mail_limit.h"
#include "registry/mail_spool.h"
#include "registry/pending.h"
#include "registry/request_token.h"
#include "registry/site_input.h"
#include "registry/site_registry.h"
#include "render/fragments.h"
#include "render/html_text.h"
#include "render/responses.h"
#include "site/catalog_page.h"
#include "site/request_status.h"
#include "site/site_pages.h"
#include "site/site_settings.h"

namespace gr {

Template* joinTemplate = nullptr;
Template* joinThanksTemplate = nullptr;

namespace {

// A field as UTF-8: well-formed UTF-8 with bytes of 0x80 and above stays,
// anything else is read as KOI8-R.
std::string asUtf8(const std::string& raw) {
    bool high = false;
    for (char c : raw) high |= static_cast<unsigned char>(c) >= 0x80;
    if (!high) return raw;
    std::string probe(raw.size(), '\0');
    if (koi8_detail::utf8ToKoi8(raw.data(), raw.size(), probe.data()) >= 0) return raw;
    return koi8ToUtf8(raw);
}

// A field for the form's value attribute: KOI8-R, HTML-escaped.
std::string echo(const std::string& utf8) {
    const std::string koi = utf8ToKoi8(utf8);
    std::string out(koi.size() * 6 + 1, '\0');
    escapeHtml(koi.c_str(), out.data(), static_cast<int>(out.size()));
    out.resize(strlen(out.c_str()));
    return out;
}

std::string errorNote(const std::string& e) {
    return e.empty() ? "" : "<br><span class=\"error\" style=\"color: #aa2222\">" + e + "</span>";
}

// The category choice: every category of the tree but the root, in file
// order, `selected` marked.
std::string categoryOptions(int selected) {
    std::string out =
        std::string("<option value=\"0\">") + "-- выберите раздел --"_koi + "</option>\n";
    for (int i = 0; i < nOfCategories; ++i) {
        const Category& c = cats[i];
        if (c.id == 0) continue;
        char line[kNameHtmlSize + 64], name[kNameHtmlSize];
        snprintf(line, sizeof line, "<option value=\"%d\"%s>%s</option>\n", c.id,
                 c.id == selected ? " selected" : "", nameHtml(c.name_path, name));
        out += line;
    }
    return out;
}

void pointAt(const Category* c) {
    category_id = c ? c->id : 0;
    if (category) snprintf(category, kPieceSize, "%s", c ? c->nick_path : "All");
}

int formPage(const JoinForm& f, const JoinErrors& e, char* out, int size) {
    const Category* c = f.category ? categoryById(f.category) : nullptr;
    pointAt(c);
    const std::string url = echo(f.url), title = echo(f.title), email = echo(f.email);
    const std::string options = categoryOptions(c ? c->id : 0);
    const std::string eu = errorNote(e.url), et = errorNote(e.title), ec = errorNote(e.category),
                      ee = errorNote(e.email), ep = errorNote(e.password),
                      members = echo(siteSettings().membersUrl + "/member/"),
                      ef = e.form.empty() ? ""
                                          : "<p class=\"error\" style=\"color: #aa2222\"><b>" +
                                                e.form + "</b></p>";
    int len = getPageHeader(c, "Добавить сайт в рейтинг"_koi, out, size);
    len += realizeTemplate(joinTemplate, out + len, size - len,
                           {{"FORM_ERROR", ef.c_str()},
                            {"URL", url.c_str()},
                            {"URL_ERROR", eu.c_str()},
                            {"TITLE", title.c_str()},
                            {"TITLE_ERROR", et.c_str()},
                            {"CATEGORIES", options.c_str()},
                            {"CATEGORY_ERROR", ec.c_str()},
                            {"EMAIL", email.c_str()},
                            {"EMAIL_ERROR", ee.c_str()},
                            {"PASSWORD_ERROR", ep.c_str()},
                            {"MEMBERS_URL", members.c_str()}});
    // This form makes a new account; the cabinet adds a site to one.
    const std::string further = std::string("<p class=\"small\">") +
                                "Ещё один сайт к своей учётной записи добавьте из кабинета:"_koi +
                                " <a href=\"" +
                                echo(siteSettings().membersUrl + "/member/add.html") + "\">" +
                                "добавить сайт"_koi + "</a>.</p>\n";
    if (len < size) {
        TextBuffer rest{out + len, size - len, 0};
        appendString(&rest, further.c_str());
        len += rest.len;
    }
    len += getFooter(out + len, size - len);
    return len;
}

// The thanks for a request held until its address is confirmed: where the
// confirming mail went.
int thanksPage(const std::string& email, char* out, int size) {
    pointAt(nullptr);
    const std::string shown = echo(email);
    int len = getPageHeader(nullptr, "Заявка принята"_koi, out, size);
    len += realizeTemplate(joinThanksTemplate, out + len, size - len, {{"EMAIL", shown.c_str()}});
    len += getFooter(out + len, size - len);
    return len;
}

// Spools the mail with the link that confirms the address of a held
// request. False with *why.
bool mailConfirmLink(const PendingRequest& r, const std::string& token, time_t now,
                     std::string* why) {
    const SiteSettings& s = siteSettings();
    MailMessage m;
    m.from = s.mailFrom;
    m.to = r.email;
    m.subject = "Подтвердите адрес для заявки в каталог";
    m.body = "Здравствуйте!\n\nС этим адресом отправлена заявка на сайт " + r.url +
             " в каталог.\nЧтобы она ушла администратору, подтвердите адрес по ссылке (она "
             "действует 24 часа и только один раз):\n" +
             s.membersUrl + "/member/confirm.html?token=" + token +
             "\n\nПосле подтверждения вход в кабинет участника — с этим адресом и паролем из "
             "заявки.\nЕсли заявку отправили не вы, ничего не делайте: без подтверждения она "
             "удалится сама.\n";
    return spoolMail(joinMailSpoolDir(), m, now, m.from.substr(m.from.find('@') + 1), why, 0640,
                     0770);
}

// The turns of the confirming mails, beside the store they are for, with
// its modes: the form may run as the web server's account.
MailTurns joinMailTurns(const std::string& statDir) {
    return MailTurns{joinDir(statDir) + "/recipients", 0640, 0770};
}

// Checks the form as "rating-sites add" checks its options; fills *r.
JoinErrors check(const JoinForm& f, const AddressIndex& registered, PendingRequest* r) {
    JoinErrors e;
    std::string why;  // the visitor is shown the page's own wording instead
    if (!normaliseAddress(f.url, &r->url, &why))
        e.url =
            "Нужен адрес сайта вида http://example.ru/ (не длиннее 100 знаков, без пробелов)."_koi;
    if (f.title.empty())
        e.title = "Напишите название сайта."_koi;
    else if (!checkTitle(f.title, &r->title, &why))
        e.title =
            "Название: не длиннее 100 знаков, только русские и латинские буквы, цифры и знаки."_koi;
    const Category* c = categoryById(f.category);
    if (!c || c->id == 0)
        e.category = "Выберите раздел каталога."_koi;
    else
        r->category = c->id;
    // The address is required now: the confirming link goes there, and it
    // names the owner's account. It must pass both the registry's check and
    // the accounts' (it goes into mail headers).
    if (f.email.empty())
        e.email = "Укажите адрес почты: на него придёт ссылка для подтверждения заявки."_koi;
    else if (!checkEmail(f.email, &why) || !plausibleEmail(normaliseEmail(f.email)))
        e.email = "Адрес почты вида name@example.ru."_koi;
    else
        r->email = normaliseEmail(f.email);
    if (const std::string problem = passwordProblem(f.password, f.email); !problem.empty())
        e.password = utf8ToKoi8(problem);
    if (e.url.empty()) {
        if (const int32_t id = registered.find(r->url)) {
            char text[160];
            snprintf(text, sizeof text, "%s %d).", "Этот сайт уже есть в каталоге (номер"_koi, id);
            e.url = text;
        }
    }
    return e;
}

}  // namespace

JoinForm parseJoinForm(const std::string& body) {
    JoinForm f;
    size_t from = 0;
    while (from <= body.size()) {
        size_t end = body.find('&', from);
        if (end == std::string::npos) end = body.size();
        const size_t eq = body.find('=', from);
        if (eq != std::string::npos && eq < end) {
            const std::string name = body.substr(from, eq - from);
            const std::string value = asUtf8(percentDecode(
                std::string_view(body).substr(eq + 1, end - eq - 1), PlusSign::kSpace));
            if (name == "url")
                f.url = value;
            else if (name == "title")
                f.title = value;
            else if (name == "email")
                f.email = value;
            else if (name == "password")
                f.password = value;
            else if (name == "website")
                f.honeypot = value;
            else if (name == "category" && !value.empty() && value.size() <= 9 &&
                     value.find_first_not_of("0123456789") == std::string::npos)
                f.category = atoi(value.c_str());
        }
        from = end + 1;
    }
    return f;
}

void serveJoin(const char* method, const char* contentLength, const char* query, const char* sender,
               const std::string& registryPath, const std::string& statDir, char* out, int size) {
    FIX_POSITION();
    JoinForm form;
    JoinErrors errors;
    int length = 0;
    if (!method || strcmp(method, "POST") != 0) {
        form = parseJoinForm(query ? query : "");
        form.url.clear();
        form.title.clear();
        form.email.clear();
        length = formPage(form, errors, out, size);
        writePageResponse(out, length, PageKind::kForm, 0);
        return;
    }
    const long announced = contentLength && *contentLength ? strtol(contentLength, nullptr, 10) : 0;
    if (announced < 0 || announced > kMaxJoinBody) {
        errors.form = "Слишком длинная заявка: не больше 4 килобайт."_koi;
        length = formPage(form, errors, out, size);
        writePageResponse(out, length, PageKind::kForm, 0);
        return;
    }
    std::string body(static_cast<size_t>(announced), '\0');
    size_t got = 0;
    while (got < body.size()) {
        const size_t n = FCGI_fread(body.data() + got, 1, body.size() - got, FCGI_stdin);
        if (n == 0) break;
        got += n;
    }
    body.resize(got);
    form = parseJoinForm(body);
    // Only what a person cannot see, filled in, marks a robot: white space
    // alone (a browser's or an extension's stray line feed) does not.
    if (form.honeypot.find_first_not_of(" \t\r\n") != std::string::npos) {
        // A robot filled the field people never see: it gets the thanks, and nothing is stored.
        message(1, 0, "join form with the hidden field filled, from %s", sender ? sender : "");
        length = thanksPage(form.email, out, size);
        writePageResponse(out, length, PageKind::kForm, 0);
        return;
    }
    // The registry's addresses, read again only when conf/sites changed;
    // one that cannot be read keeps the last index (logged).
    static AddressIndex registered;
    if (std::string why; !registered.refresh(registryPath, &why))
        message(0, 0, "cannot read the registry %s: %s", registryPath.c_str(), why.c_str());
    PendingRequest request;
    request.sender = sender ? sender : "";
    errors = check(form, registered, &request);
    // The password's Argon2id hash (a tenth of a second) only for a form
    // that is good otherwise; the password itself goes nowhere.
    std::string passwordHash, why;
    if (!errors.any() && !hashPassword(form.password, &passwordHash, &why)) {
        message(0, 0, "cannot store a join request: %s", why.c_str());
        errors.form = "Заявку не удалось сохранить. Попробуйте позже."_koi;
    }
    if (!errors.any()) {
        int32_t id = 0;
        std::string token;
        const time_t now = time(nullptr);
        const JoinLimits limits{siteSettings().joinPerHour, siteSettings().joinPendingMax};
        switch (
            holdPending(joinDir(statDir), request, passwordHash, limits, now, &token, &id, &why)) {
            case PendingAdd::kStored: {
                // One confirming mail an address every ten minutes, the reset
                // form's rule: a stranger cannot fill a mailbox through the
                // form. The visitor is thanked alike whether or not a mail
                // went, so the answer tells nothing of the address; a request
                // whose mail does not go is dropped, as its link could never
                // arrive.
                const MailTurns turns = joinMailTurns(statDir);
                if (!takeMailTurn(turns, "confirm", request.email, now)) {
                    message(1, 0,
                            "join request from %s dropped: a confirming mail went to its "
                            "address lately",
                            request.sender.c_str());
                    dropHeld(joinDir(statDir), token);
                } else if (!mailConfirmLink(request, token, now, &why)) {
                    message(0, 0, "cannot spool the confirming mail of a join request: %s",
                            why.c_str());
                    giveBackMailTurn(turns, "confirm", request.email, now);
                    dropHeld(joinDir(statDir), token);
                    errors.form =
                        "Письмо для подтверждения не удалось отправить. Попробуйте позже."_koi;
                    break;
                } else {
                    message(1, 0, "join request from %s held until its address is confirmed: %s",
                            request.sender.c_str(), request.url.c_str());
                }
                length = thanksPage(request.email, out, size);
                writePageResponse(out, length, PageKind::kForm, 0);
                return;
            }
            case PendingAdd::kLimited:
                errors.form =
                    "С вашего адреса уже было несколько заявок за этот час. Попробуйте позже."_koi;
                break;
            case PendingAdd::kFull:
                message(1, 0, "join queue full (%d requests wait), request from %s refused",
                        limits.maxPending, request.sender.c_str());
                errors.form =
                    "Очередь заявок переполнена: новые заявки пока не принимаются. Попробуйте через несколько дней."_koi;
                break;
            case PendingAdd::kDuplicate: {
                char text[160];
                snprintf(text, sizeof text, "%s %d).",
                         "Заявка на этот сайт уже ждёт проверки (номер"_koi, id);
                errors.url = text;
                break;
            }
            case PendingAdd::kFailed:
                message(0, 0, "cannot store a join request: %s", why.c_str());
                errors.form = "Заявку не удалось сохранить. Попробуйте позже."_koi;
                break;
        }
    }
    length = formPage(form, errors, out, size);
    writePageResponse(out, length, PageKind::kForm, 0);
}

}  // namespace gr
