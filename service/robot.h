// The robot and offline-browser filter: tells a person's page view from a
// search robot, a site downloader, an icon fetch or a HEAD request, from
// the CGI environment of the current request alone. It is the library
// robot_filter, on common/ only.
// Who uses it: the counter, which counts persons' page views only;
// gen_rating does not call it, and in this tree only its test does.
#pragma once

namespace gr {

// 1 when the current request comes from a robot or offline browser or is no
// page view (favicon.ico, HEAD), 0 otherwise. Without HTTP_USER_AGENT the
// answer is 0 whatever else is set; without REQUEST_URI or REQUEST_METHOD it
// is 1. Reads the environment afresh and keeps no state; call it only while
// a request is current.
int isRobot();

}  // namespace gr
