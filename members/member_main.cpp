// rating-members: the FastCGI program of the member pages under /member/
// (log-in, the owner's cabinet), on the worker runtime. It runs as the
// rating account, which alone reads the accounts and edits the registry.
// Its idle hook sends the spooled mail (members/mail_sender.h) and sweeps
// the sessions that are over.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/clock.h"
#include "common/fcgi.h"
#include "common/log.h"
#include "common/settings.h"
#include "hits/site_counters.h"
#include "members/mail_sender.h"
#include "members/member_pages.h"
#include "members/sessions.h"
#include "rating/category_tree.h"
#include "registry/accounts.h"
#include "worker/worker.h"

namespace {

gr::MemberPaths paths;
gr::MailSettings mail;
double nextSweep = 0;  // monotonic seconds of the next sweep of sessions
double nextMail = 0;   // monotonic seconds of the next look into the spool
double nextJoin = 0;   // monotonic seconds of the next look into the join form's spool

constexpr double kSweepSeconds = 600;
// Mail spooled by rating-sites is found within this time.
constexpr double kSpoolLookSeconds = 60;
// The join form's confirming mail is found within this time: its sender
// waits for it at the form, and a look into a small folder costs little.
constexpr double kJoinSpoolLookSeconds = 5;

bool start() {
    paths = gr::memberPaths();
    if (std::string why; !gr::readMailSettings(&mail, &why))
        return gr::message(0, 0, "%s", why.c_str()), false;
    if (std::string why; !gr::readJoinLimits(&paths.joining, &why))
        return gr::message(0, 0, "%s", why.c_str()), false;
    if (std::string why; !gr::readMemberStats(&paths, &why))
        return gr::message(0, 0, "%s", why.c_str()), false;
    if (mail.url.empty()) gr::message(1, 0, "no RATING_SMTP_URL: mail waits in the spool");
    if (!gr::prepareDecoyHash()) gr::message(0, 0, "cannot make the decoy password hash");
    // The folder of the sessions and the log-in limits, the worker's alone.
    const std::string own = gr::homePath("stat/members");
    // Without it every log-in fails with a logged reason; the pages that
    // need no session still answer, so the worker starts anyway.
    if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
        gr::message(0, 1, "cannot make %s", own.c_str());
    // The categories an owner may ask for; without the tree the cabinet asks
    // for a new address only.
    if (!gr::loadCategories()) gr::message(0, 0, "no categories: no category changes");
    // Today's live counts for the cabinet; without the segment the day files serve.
    if (!gr::attachHits())
        gr::message(1, 0, "no shared counters: today's counts from the day file");
    return true;
}

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

void serve() {
    gr::MemberRequest rq;
    rq.method = env("REQUEST_METHOD");
    rq.uri = env("REQUEST_URI");
    rq.cookie = env("HTTP_COOKIE");
    rq.sender = env("REMOTE_ADDR");
    rq.https = env("HTTPS") == "on" || env("HTTPS") == "ON";
    rq.now = time(nullptr);
    gr::MemberResponse r;
    const long announced = strtol(env("CONTENT_LENGTH").c_str(), nullptr, 10);
    if (announced < 0 || announced > gr::kMaxMemberBody) {
        r.status = 413;
        r.body = "<!DOCTYPE html><html><body><p>Too large.</p></body></html>\n";
    } else {
        rq.body.resize(static_cast<size_t>(announced));
        size_t got = 0;
        while (got < rq.body.size()) {
            const size_t n = FCGI_fread(rq.body.data() + got, 1, rq.body.size() - got, FCGI_stdin);
            if (n == 0) break;
            got += n;
        }
        rq.body.resize(got);
        r = gr::serveMember(paths, rq);
    }
    if (rq.method == "HEAD") r.body.clear();
    // A request may have spooled a mail: look at once, after the answer.
    if (rq.method == "POST") nextMail = 0;
    const std::string text = gr::responseText(r);
    FCGI_fwrite(const_cast<char*>(text.data()), 1, text.size(), FCGI_stdout);
}

bool idleDue(double* seconds) {
    *seconds = std::min({nextSweep, nextMail, nextJoin}) - gr::monotonicSeconds();
    return true;
}

void idleWork() {
    const double clock = gr::monotonicSeconds();
    const time_t now = time(nullptr);
    if (nextMail <= clock) {
        time_t due = 0;
        gr::sendDueMail(mail, paths.mail, now, &due);
        const double wait = due > 0 ? std::max<double>(due - now, 1) : kSpoolLookSeconds;
        nextMail = clock + std::min(wait, kSpoolLookSeconds);
    }
    if (nextJoin <= clock) {
        time_t due = 0;
        gr::sendDueMail(mail, paths.joinMail, now, &due);
        const double wait = due > 0 ? std::max<double>(due - now, 1) : kJoinSpoolLookSeconds;
        nextJoin = clock + std::min(wait, kJoinSpoolLookSeconds);
    }
    if (nextSweep <= clock) {
        const int removed = gr::sweepSessions(paths.sessions, now);
        if (removed > 0) gr::message(1, 0, "%d sessions over and removed", removed);
        nextSweep = clock + kSweepSeconds;
    }
}

const gr::WorkerProgram kMembers = {
    .name = "rating-members",
    .about =
        "The member pages under /member/ (log-in, the owner's cabinet): a FastCGI worker when\n"
        "standard input is a listening socket, else a CGI program answering one request. Its\n"
        "settings come from the environment (RATING_HOME and the others of README.md); it logs\n"
        "to logs/rating-members.log in the home and every change to logs/audit.log. Between\n"
        "requests it sends the mail of stat/members/mail/ and stat/join/mail/ to "
        "RATING_SMTP_URL.\n",
    .logFile = "logs/rating-members.log",
    .clearUmask = true,
    .signals = gr::WorkerSignals::kReportAndQuit,
    .start = start,
    .beforeServing = nullptr,
    .beforeRequest = nullptr,
    .serve = serve,
    .afterRequest = nullptr,
    .idleDue = idleDue,
    .onIdle = idleWork,
    .finish = nullptr,
};

}  // namespace

int main(int argc, char** argv) {
    return gr::runWorker(kMembers, argc, argv);
}
