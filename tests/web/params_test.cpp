// What each web server hands its FastCGI application, seen through a
// responder that echoes its CGI variables: the request path exactly as the
// client sent it (doubled slashes, query, apostrophe, letter case, dot
// segments), the method, the user agent and the cookie; and the icons
// under /i/ never reach the application.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

struct Request {
    std::string method;
    std::string target;
    std::string agent;   // "" sends no User-Agent
    std::string cookie;  // "" sends no Cookie
};

void checkWhatTheApplicationSees(Server server) {
    gr::testing::ScratchDir scratch;
    const std::string home = scratch.path() + "/home";
    ASSERT_EQ(writeSampleHome(home, 10, 4), "");
    WebInstance web;
    ASSERT_EQ(web.start({server, home, GR_FCGI_ECHO, 1}), "");

    const std::vector<Request> requests = {
        {"GET", "//Rating_plain///All//Today/Hosts/1.html?from=x",
         "Mozilla/5.0 (X11; Linux) Test/1", "noadvert=1; other=2"},
        {"GET", "/Rating_plain/All'/Week", "Yandex/1.01.001 (compatible; Win16; I)", ""},
        {"GET", "/rating_PLAIN/%41ll/../Today/?q=\"<a>\"&x='y'", "", "noadvert="},
        {"GET", "/index.html", "curl/7", ""},
        {"GET", "/favicon.ico", "Mozilla/4.0 (compatible; MSIE 6.0)", ""},
        {"HEAD", "/Rating_plain/", "Mozilla/4.0", ""},
        {"POST", "/Rating_plain/All/Week/Hits/2.html", "Mozilla/4.0", "a=b"},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.method + " " + r.target);
        std::string headers;
        if (!r.agent.empty()) headers += "User-Agent: " + r.agent + "\r\n";
        if (!r.cookie.empty()) headers += "Cookie: " + r.cookie + "\r\n";
        if (r.method == "POST") headers += "Content-Length: 0\r\n";
        HttpResponse response = httpRequest(web.port(), r.target, r.method, headers);
        ASSERT_EQ(response.status, 200) << response.error << response.statusLine;
        EXPECT_EQ(response.header("X-Echo-Request-Uri"), r.target);
        EXPECT_EQ(response.header("X-Echo-Request-Method"), r.method);
        EXPECT_EQ(response.header("X-Echo-Http-User-Agent"), r.agent.empty() ? "(unset)" : r.agent);
        EXPECT_EQ(response.header("X-Echo-Http-Cookie"), r.cookie.empty() ? "(unset)" : r.cookie);
    }

    HttpResponse icon = httpRequest(web.port(), "/i/up.gif");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.header("X-Echo-Request-Uri"), "");
    EXPECT_EQ(icon.body, slurp(home + "/.www/data/i/up.gif"));
}

TEST(WhatTheApplicationSees, BehindNginx) {
    checkWhatTheApplicationSees(Server::kNginx);
}

TEST(WhatTheApplicationSees, BehindLighttpd) {
    checkWhatTheApplicationSees(Server::kLighttpd);
}

}  // namespace
}  // namespace gr::webtest
