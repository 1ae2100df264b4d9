// A further site of an account: checked as the join form checks its fields,
// stored as a confirmed join request bound to the account's address.
#include "members/add_site.h"

#include "common/koi8.h"
#include "common/log.h"
#include "common/settings.h"
#include "members/page_parts.h"
#include "rating/category_tree.h"
#include "registry/audit_log.h"
#include "registry/pending.h"
#include "registry/request_token.h"
#include "registry/site_input.h"
#include "registry/site_registry.h"

namespace gr {
namespace {

// Turns a member's form into a waiting join request. A GET gets the empty form; a POST has its
// address, title and category checked in that order, then the registry searched, and the first
// failure shows the form again with what was typed. Only a request that passes gets a status token
// and goes to addConfirmed, whose result picks the answer. Once it is stored, the log, the audit
// entry and the mail follow. The store receives the token's SHA-256, while the token itself goes
// out in the status link.
constexpr const char* kTitle = "Добавить сайт";

// Keeps the input apart from the normalised values in PendingRequest, so that a refused form comes
// back as the member typed it.
struct AddFields {
    std::string url, title;  // as typed (UTF-8)
    int32_t category = 0;
};

// The typed fields are echoed inside attribute values, so they must pass through htmlText. The
// note is escaped here too: callers hand over plain text, not markup.
std::string addForm(const Session& s, const AddFields& f, const std::string& note) {
    std::string out;
    if (!note.empty()) out += "<p class=\"error\">" + htmlText(note) + "</p>\n";
    out += "<form method=\"post\" action=\"/member/add.html\">" + formTokenField(s) +
           "\n<p><label>Адрес сайта: <input name=\"url\" maxlength=\"200\" value=\"" +
           htmlText(f.url) +
           "\" required></label></p>\n"
           "<p><label>Название: <input name=\"title\" maxlength=\"100\" value=\"" +
           htmlText(f.title) +
           "\" required></label></p>\n"
           "<p><label>Раздел: <select name=\"category\"><option value=\"0\">-- выберите раздел "
           "--</option>" +
           categoryChoices(f.category) +
           "</select></label></p>\n"
           "<p>Письма о заявке придут на адрес учётной записи; подтверждать его не нужно.</p>\n"
           "<p><button type=\"submit\">Отправить заявку</button></p>\n</form>\n"
           "<p><a href=\"/member/cabinet.html\">Кабинет</a></p>\n";
    return out;
}

// Field errors keep the default 200; the used-up hour passes 429 and the full store 503.
MemberResponse formPage(const Session& s, const AddFields& f, const std::string& note,
                        int status = 200) {
    MemberResponse r;
    r.status = status;
    r.body = page(kTitle, addForm(s, f, note));
    return r;
}

// The site's number in the registry with the address key of `url`, or 0.
// An unreadable registry is logged and taken as none: the operator's
// approval checks again under the registry's lock.
int32_t registeredAs(const MemberPaths& paths, const std::string& url) {
    Registry registry;
    std::string why;
    if (!readRegistry(paths.registry, &registry, &why)) {
        message(0, 0, "cannot read the registry: %s", why.c_str());
        return 0;
    }
    // Both sides go through duplicateKey, so two spellings it reduces to one key count as the same
    // site although the strings differ.
    const std::string key = duplicateKey(url);
    for (const RegisteredSite& site : registry.sites)
        if (duplicateKey(site.url) == key) return site.id;
    return 0;
}

}  // namespace

MemberResponse serveAddSite(const MemberPaths& paths, const MemberRequest& rq, const Session& s,
                            const Account& account) {
    AddFields f;
    if (rq.method != "POST") return formPage(s, f, "");
    f.url = formField(rq.body, "url");
    f.title = formField(rq.body, "title");
    const std::string field = formField(rq.body, "category");
    // std::stoi throws on text without digits and on numbers out of range, so only one to six
    // digits reach it, 999999 at most. "12" gives 12, while "", "-1" and "1234567" leave the
    // category at 0, which is refused below.
    if (!field.empty() && field.size() <= 6 &&
        field.find_first_not_of("0123456789") == std::string::npos)
        f.category = std::stoi(field);

    PendingRequest request;
    std::string why;
    if (!normaliseAddress(f.url, &request.url, &why))
        return formPage(s, f,
                        "Адрес не принят: нужен адрес вида https://example.ru/ не длиннее 100 "
                        "знаков, без пробелов.");
    // An empty title also finds no such character, so empty and blank titles both get this message
    // instead of the one about length and alphabet.
    if (f.title.find_first_not_of(" \t") == std::string::npos)
        return formPage(s, f, "Напишите название сайта.");
    if (!checkTitle(f.title, &request.title, &why))
        return formPage(s, f,
                        "Название не принято: допустимы до 100 знаков русского и латинского "
                        "алфавита, без управляющих символов.");
    // The 0 of the "choose a category" option, which is also what unusable input leaves, is
    // refused even if the tree has an entry with that id.
    const Category* c = categoryById(f.category);
    if (!c || c->id == 0) return formPage(s, f, "Выберите раздел каталога.");
    request.category = c->id;
    // Needs the address normalised above. Zero means no match, so any other value is the number of
    // the site already listed.
    if (const int32_t id = registeredAs(paths, request.url))
        return formPage(s, f, "Этот адрес уже в каталоге: сайт № " + std::to_string(id) + ".");
    request.sender = rq.sender;
    // Taken from the session's account and not from the form, so a member cannot file a request
    // under another address.
    request.email = account.email;

    std::string status;
    int32_t id = 0;
    // The token comes before the store because its hash is stored along with the request; a
    // failure here leaves nothing behind.
    if (!newRequestToken(&status, &why)) {
        message(0, 0, "cannot store a request for a further site: %s", why.c_str());
        return refused(503, "Заявку сейчас не сохранить. Попробуйте позже.");
    }
    switch (addConfirmed(joinDir(paths.stat), request, sha256Hex(status), paths.joining, rq.now,
                         &id, &why)) {
        case PendingAdd::kStored:
            break;
        case PendingAdd::kLimited:
            return formPage(s, f,
                            "С вашего адреса уже было несколько заявок за этот час. Попробуйте "
                            "позже.",
                            429);
        case PendingAdd::kDuplicate:
            // Here id is the number of the request already waiting, not of a new one.
            return formPage(
                s, f, "Заявка на этот сайт уже ждёт проверки (номер " + std::to_string(id) + ").");
        case PendingAdd::kFull:
            message(1, 0, "join queue full (%d requests wait), a cabinet's request refused",
                    paths.joining.maxPending);
            return formPage(s, f,
                            "Очередь заявок переполнена: новые заявки пока не принимаются. "
                            "Попробуйте через несколько дней.",
                            503);
        case PendingAdd::kFailed:
        // Shares the failure answer, so a result without a case of its own cannot fall through to
        // the success page below.
        default:
            message(0, 0, "cannot store a request for a further site: %s", why.c_str());
            return refused(503, "Заявку сейчас не сохранить. Попробуйте позже.");
    }
    // The request is stored from here on. No result of the audit or the mail is looked at, so
    // neither can turn the answer into a refusal.
    const std::string number = std::to_string(id);
    message(1, 0, "join request %d from the cabinet of %s: %s", id, account.email.c_str(),
            request.url.c_str());
    audit(paths.audit, rq.now, account.email, rq.sender,
          "add site request " + number + ": " + request.url);
    // Carries the plain token, which the store knows just as a hash: this link, mailed and shown
    // once, cannot be rebuilt from the stored request.
    const std::string statusLink =
        settings().serverAddress + "/request.html?n=" + number + "&t=" + status;
    mailMember(paths, account.email, "Заявка получена",
               "Здравствуйте!\n\nЗаявка № " + number + " на сайт " + request.url +
                   " получена и ждёт проверки администратором каталога.\n\nЧто стало с "
                   "заявкой, покажет её страница:\n" +
                   statusLink + "\n\nПосле одобрения сайт появится в кабинете участника: " +
                   paths.baseUrl + "/member/\n",
               rq.now);
    MemberResponse out;
    out.body = page(kTitle, "<p>Заявка № " + number + " на сайт " + htmlText(request.url) +
                                " ждёт проверки администратором каталога; после одобрения сайт "
                                "появится в кабинете.</p>\n<p>Что стало с заявкой, покажет её "
                                "страница: <a href=\"" +
                                htmlText(statusLink) + "\">" + htmlText(statusLink) +
                                "</a></p>\n<p><a href=\"/member/cabinet.html\">Кабинет</a></p>\n");
    return out;
}

}  // namespace gr
