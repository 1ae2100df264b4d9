// A FastCGI responder for the web server tests: answers every request with
// the CGI variables the service reads, as response headers (so that a HEAD
// request shows them too) and as the body, one "NAME=value" line each, and
// "NAME unset" for a variable the web server did not pass.
#include <fcgiapp.h>

#include <string>

namespace {

const char* const kNames[] = {"REQUEST_URI", "REQUEST_METHOD", "HTTP_USER_AGENT", "HTTP_COOKIE"};

// "REQUEST_URI" -> "X-Echo-Request-Uri".
std::string headerName(const std::string& name) {
    std::string out = "X-Echo-";
    bool start = true;
    for (char c : name) {
        if (c == '_') {
            out += '-';
            start = true;
            continue;
        }
        out += start ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        start = false;
    }
    return out;
}

}  // namespace

int main() {
    FCGX_Stream *in, *out, *err;
    FCGX_ParamArray env;
    while (FCGX_Accept(&in, &out, &err, &env) >= 0) {
        std::string head = "Status: 200 OK\r\nContent-Type: text/plain\r\n";
        std::string body;
        for (const char* name : kNames) {
            const char* value = FCGX_GetParam(name, env);
            head += headerName(name) + ": " + (value ? value : "(unset)") + "\r\n";
            body += std::string(name) + (value ? "=" + std::string(value) : " unset") + "\n";
        }
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        FCGX_PutStr(head.data(), static_cast<int>(head.size()), out);
        FCGX_PutStr(body.data(), static_cast<int>(body.size()), out);
    }
    return 0;
}
