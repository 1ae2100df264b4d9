// Builds a join request's status page from the pending store.
#include "site/request_status.h"

#include <cstdio>
#include <cstring>

#include "common/escaping.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/settings.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "registry/counter_code.h"
#include "registry/pending.h"
#include "registry/request_token.h"
#include "render/fragments.h"

namespace gr {

// Turns a query with a request number and a token into a whole HTML page in the caller's buffer.
// buildRequestStatusPage takes both fields from the query, looks the request up in the pending
// store and has statusText word the result, then fills the template between the shared header and
// footer. A malformed number, a store that cannot be read and an unknown request all end in 0,
// before anything is written to the buffer.
Template* requestStatusTemplate = nullptr;

namespace {

constexpr int kCodeSize = 32768;  // the escaped snippet, with room to spare

// The value of field `name` of a query ("n=6&t=..."), empty when absent.
std::string field(const char* query, const char* name) {
    const size_t n = strlen(name);
    for (const char* p = query; p && *p;) {
        const char* end = strchr(p, '&');
        const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        // The length test keeps the '=' inside this piece: for the name "t", the piece "t=" has
        // length 2 and gives an empty value, while "tt=1" fails because its second character is
        // not '='. The first match wins, and the value is not percent-decoded.
        if (len > n && strncmp(p, name, n) == 0 && p[n] == '=')
            return std::string(p + n + 1, len - n - 1);
        p = end ? end + 1 : nullptr;
    }
    return "";
}

std::string html(const std::string& koi) {
    // Allows six output bytes per input byte, the length of &quot;, plus a terminator; the string
    // is then cut to the length written.
    std::string out(koi.size() * 6 + 1, '\0');
    escapeHtml(koi.c_str(), out.data(), static_cast<int>(out.size()));
    out.resize(strlen(out.c_str()));
    return out;
}

// The paragraph that says what became of the request, KOI8-R HTML.
std::string statusText(const RequestLookup& seen) {
    switch (seen.status) {
        case RequestStatus::kPending:
            return std::string("<p>") + "Заявка ждёт проверки администратором рейтинга. Сайт:"_koi +
                   " " + html(seen.request.url) + "</p>\n<p class=\"small\">" +
                   "Когда заявку проверят, на этой странице появятся номер сайта, адрес его статистики и код счётчика."_koi +
                   "</p>\n";
        case RequestStatus::kApproved: {
            const std::string stat = statPageAddress(seen.site, settings());
            // Static, so its 32 KB stay off the stack; each approved page overwrites it, and the
            // text is copied into the returned string.
            static char code[kCodeSize];
            escapeHtml(utf8ToKoi8(counterCode(CounterCode::kImage, seen.site, settings())).c_str(),
                       code, sizeof code);
            return std::string("<p>") + "Заявка одобрена: сайт в каталоге под номером"_koi +
                   " <b>" + std::to_string(seen.site) + "</b>.</p>\n<p>" + "Статистика сайта:"_koi +
                   " <a href=\"" + html(stat) + "\">" + html(stat) +
                   "</a></p>\n<p class=\"small\">" +
                   "Поставьте этот код на каждую страницу сайта, перед &lt;/body&gt;:"_koi +
                   "</p>\n<pre class=\"snippet\">" + code + "</pre>\n";
        }
        case RequestStatus::kRejected:
            return std::string("<p>") +
                   "Заявка отклонена администратором рейтинга. Сайт можно предложить снова через форму добавления."_koi +
                   "</p>\n";
        case RequestStatus::kUnknown:
            break;
    }
    return "";
}

}  // namespace

std::string requestStatusLink(int id, const std::string& token) {
    return "/request.html?n=" + std::to_string(id) + "&t=" + token;
}

int buildRequestStatusPage(const char* query, const std::string& statDir, char* out, int size) {
    FIX_POSITION();
    const std::string number = field(query, "n"), token = field(query, "t");
    // At most nine digits pass, so the largest number, 999999999, fits the int atoi returns; a
    // sign, a space or a letter is refused.
    if (number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const int id = atoi(number.c_str());
    RequestLookup seen;
    std::string why;
    if (!lookupRequest(joinDir(statDir), id, token, &seen, &why)) {
        message(0, 0, "cannot read the join requests: %s", why.c_str());
        return 0;
    }
    if (seen.status == RequestStatus::kUnknown) return 0;
    const std::string text = statusText(seen);
    // Set before the header is built, so that a category left by an earlier page does not carry
    // over.
    category_id = 0;
    if (category) snprintf(category, kPieceSize, "%s", "All");
    char title[64];
    snprintf(title, sizeof title, "%s %s", "Заявка номер"_koi, number.c_str());
    int len = getPageHeader(nullptr, title, out, size);
    len += realizeTemplate(requestStatusTemplate, out + len, size - len,
                           {{"NUMBER", number.c_str()}, {"STATUS", text.c_str()}});
    len += getFooter(out + len, size - len);
    return len;
}

}  // namespace gr
