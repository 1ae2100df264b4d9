// The robot and offline-browser filter: tells a person's page view from a
// search robot, a site downloader, an icon fetch or a HEAD request, from
// the CGI environment of the current request alone. It is the library
// robot_filter, on common/ only.
// Who uses it: the counter, which counts persons' page views only (its
// request decision, counter/counter_request.cpp, calls it before the shared
// user-agent rules); gen_rating does not call it.
#pragma once

namespace gr {

// 1 when the current request comes from a robot or offline browser or is no
// page view, 0 otherwise. A robot is an agent whose first 255 bytes,
// lower-cased, hold one of a fixed list of words ("yandex", "spider",
// "offline", ...); no page view is a REQUEST_URI holding "favicon.ico"
// anywhere or the method "HEAD" (exactly, in capitals). Without
// HTTP_USER_AGENT the answer is 0 whatever else is set; without REQUEST_URI
// or REQUEST_METHOD it is 1. Reads the environment afresh and keeps no
// state; call it only while a request is current.
int isRobot();

}  // namespace gr
