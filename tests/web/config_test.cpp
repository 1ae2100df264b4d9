// The deploy/ configurations checked by their own tools: the Apache site
// with mod_fcgid (apache2ctl configtest on a throw-away copy of /etc/apache2
// with the site enabled, which also names a broken site before any server
// is started), the systemd units of the nginx workers and of the rating
// builder, which no test runs (systemd-analyze verify), and the logrotate
// configuration, run against the log of a live worker; and the group of the
// workers' sockets in every shipped file and the guide. Each check is also
// shown to fail on a damaged copy, so that a pass means the file was really
// read.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

// Writes the Apache instance into `dir` for `home`; "" or what went wrong.
std::string writeApache(const std::string& dir, const std::string& home) {
    CommandResult r =
        runCommand({"bash", sourceDir() + "/deploy/local-instance.sh", "write", "apache", "--dir",
                    dir, "--home", home, "--bin", binDir() + "/gen_rating", "--port",
                    std::to_string(freePort()), "--workers", "3"},
                   60);
    return succeeded(r) ? "" : r.output;
}

CommandResult checkInstance(const std::string& dir) {
    return runCommand({"bash", sourceDir() + "/deploy/local-instance.sh", "check", "--dir", dir},
                      60);
}

void append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app);
    out << text;
}

TEST(DeployConfigurations, ApacheSiteWithFcgidPassesConfigtest) {
    gr::testing::ScratchDir scratch;
    const std::string home = scratch.path() + "/home";
    ASSERT_EQ(writeSampleHome(home, 10, 4), "");
    const std::string dir = scratch.path() + "/apache";
    ASSERT_EQ(writeApache(dir, home), "");

    const std::string site = slurp(dir + "/apache2/sites-available/rating.conf");
    EXPECT_NE(site.find("DocumentRoot " + home + "/.www/data"), std::string::npos);
    EXPECT_NE(site.find("FcgidWrapper " + binDir() + "/gen_rating virtual"), std::string::npos);
    EXPECT_NE(site.find("FcgidInitialEnv RATING_HOME " + home), std::string::npos);

    CommandResult good = checkInstance(dir);
    EXPECT_TRUE(succeeded(good)) << good.output;
    EXPECT_NE(good.output.find("Syntax OK"), std::string::npos) << good.output;

    // The check reads the enabled site: a directive mod_fcgid does not know
    // makes it fail.
    append(dir + "/apache2/sites-available/rating.conf", "FcgidNoSuchDirective on\n");
    CommandResult bad = checkInstance(dir);
    EXPECT_FALSE(succeeded(bad)) << bad.output;
}

TEST(DeployConfigurations, SystemdUnitVerifies) {
    if (access("/usr/bin/systemd-analyze", X_OK) != 0 && access("/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    // The single host's workers, and an application host's workers on TCP.
    // verify does not check that ReadWritePaths exist: unit_paths_test does.
    for (const char* shipped :
         {"systemd/gen_rating.service", "systemd/rating-site.service",
          "systemd/rating-members.service", "systemd/counter.service",
          "hosts/gen_rating-host.service", "hosts/counter-host.service",
          "hosts/rating-site-host.service", "hosts/rating-site-registry.service",
          "hosts/rating-members-registry.service"}) {
        SCOPED_TRACE(shipped);
        gr::testing::ScratchDir scratch;
        const std::string name(shipped);
        const std::string unit = scratch.path() + name.substr(name.find('/'));
        {
            std::ofstream out(unit);
            out << slurp(sourceDir() + "/deploy/" + name);
        }
        // verify warns about unknown keys and bad values but still exits 0:
        // a clean unit gives no output at all.
        CommandResult good = runCommand({"systemd-analyze", "verify", unit}, 60);
        EXPECT_TRUE(succeeded(good)) << good.output;
        EXPECT_EQ(good.output, "");

        append(unit, "[Service]\nKillMode=sometimes\n");
        CommandResult bad = runCommand({"systemd-analyze", "verify", unit}, 60);
        EXPECT_NE(bad.output.find("sometimes"), std::string::npos) << bad.output;
    }
}

// The FastCGI sockets of the shipped files have a group of their own, made
// by the guide's install steps with the web server's account as its one
// other member: with the web server's group on a socket, every process of
// that group could connect and hand the counter any REMOTE_ADDR.
TEST(DeployConfigurations, FastcgiSocketsHaveAGroupOfTheirOwn) {
    const std::string guide = slurp(sourceDir() + "/deploy/README.md");
    const std::regex groupadd(R"(groupadd --system ([a-z][a-z0-9-]*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(guide, m, groupadd)) << "the install steps make no group";
    const std::string group = m[1];
    EXPECT_NE(group, "www-data");
    EXPECT_NE(group, "rating");
    EXPECT_NE(guide.find("usermod -a -G " + group + " www-data"), std::string::npos);
    // The accounts table names the sockets' group and mode.
    EXPECT_NE(guide.find("| rating:" + group + " | 0660 |"), std::string::npos);
    // lighttpd makes its sockets in a directory only the account and the
    // group pass.
    EXPECT_NE(guide.find("install -d -o rating -g " + group + " -m 750 /run/gen_rating"),
              std::string::npos);

    // Every unit that starts workers on a Unix socket gives it that group;
    // every one on TCP names the only peer it accepts.
    int unixUnits = 0, tcpUnits = 0;
    for (const char* folder : {"/deploy/systemd", "/deploy/hosts"})
        for (const auto& entry : std::filesystem::directory_iterator(sourceDir() + folder)) {
            const std::string text = slurp(entry.path().string());
            SCOPED_TRACE(entry.path().string());
            if (text.find("spawn-fcgi -s ") != std::string::npos) {
                ++unixUnits;
                EXPECT_NE(text.find("-U rating -G " + group), std::string::npos);
                EXPECT_NE(text.find("-M 0660"), std::string::npos);
                EXPECT_EQ(text.find("-G www-data"), std::string::npos);
            } else if (text.find("spawn-fcgi -a ") != std::string::npos) {
                ++tcpUnits;
                EXPECT_NE(text.find("Environment=FCGI_WEB_SERVER_ADDRS="), std::string::npos);
            }
        }
    EXPECT_EQ(unixUnits, 4);  // gen_rating, rating-site, rating-members, counter
    // An application host's gen_rating, counter and rating-site; the
    // builder's rating-site and rating-members behind the front.
    EXPECT_EQ(tcpUnits, 5);
}

// Replaces every `from` in `text` by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(DeployConfigurations, LogrotateEmptiesTheLogsAWorkerKeepsOpen) {
    ASSERT_EQ(access("/usr/sbin/logrotate", X_OK), 0) << "logrotate is not installed";
    gr::testing::ScratchDir scratch;
    const std::string home = scratch.path() + "/home";
    ASSERT_EQ(writeSampleHome(home, 10, 4), "");
    WebInstance web;
    ASSERT_EQ(web.start({Server::kNginx, home, "", 1}), "");
    const std::string log = home + "/logs/gen_rating.log";
    const std::string other = home + "/logs/counter.log";  // any program's log of the home
    {
        std::ofstream out(other);
        out << "a line of another program\n";
    }
    ASSERT_EQ(httpRequest(web.port(), "/before-rotation").status, 404);
    const std::string before = slurp(log);
    ASSERT_NE(before.find("cannot generate file /before-rotation\n"), std::string::npos) << before;

    // The shipped file for this home, rotating as the account that runs
    // the worker; the state file is the test's own.
    const passwd* user = getpwuid(geteuid());
    const group* grp = getgrgid(getegid());
    ASSERT_TRUE(user && grp);
    std::string conf = slurp(sourceDir() + "/deploy/logrotate/rating");
    ASSERT_NE(conf.find("su rating rating"), std::string::npos);
    conf = replaced(conf, "/var/lib/rating", home);
    conf =
        replaced(conf, "su rating rating", std::string("su ") + user->pw_name + " " + grp->gr_name);
    const std::string confPath = scratch.path() + "/logrotate.conf";
    {
        std::ofstream out(confPath);
        out << conf;
    }
    ASSERT_EQ(chmod(confPath.c_str(), 0644), 0);
    CommandResult rotate =
        runCommand({"logrotate", "-f", "-s", scratch.path() + "/state", confPath}, 60);
    ASSERT_TRUE(succeeded(rotate)) << rotate.output;

    // The old lines are kept aside; the logs, still open, are emptied.
    EXPECT_EQ(slurp(log + ".1"), before);
    EXPECT_EQ(slurp(other + ".1"), "a line of another program\n");
    EXPECT_EQ(slurp(log), "");
    EXPECT_EQ(slurp(other), "");

    // The worker writes on in append mode: its next line is the whole file,
    // with no hole where the old lines were.
    ASSERT_EQ(httpRequest(web.port(), "/after-rotation").status, 404);
    const std::string after = slurp(log);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), '[') << after;
    EXPECT_EQ(after.find('\0'), std::string::npos);
    EXPECT_EQ(countOf(after, "\n"), 1) << after;
    EXPECT_NE(after.find("cannot generate file /after-rotation\n"), std::string::npos) << after;
}

// The builder's service and timer, with ExecStart pointed at the built
// program (verify checks that it exists).
TEST(DeployConfigurations, BuilderUnitAndTimerVerify) {
    if (access("/usr/bin/systemd-analyze", X_OK) != 0 && access("/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    const char* bin = getenv("GR_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    gr::testing::ScratchDir scratch;
    const std::string service = scratch.path() + "/rating-build.service";
    const std::string timer = scratch.path() + "/rating-build.timer";
    std::string text = slurp(sourceDir() + "/deploy/systemd/rating-build.service");
    const std::string installed = "/usr/local/bin/rating-build";
    ASSERT_NE(text.find(installed), std::string::npos);
    text.replace(text.find("ExecStart=" + installed) + 10, installed.size(),
                 std::string(bin) + "/rating-build");
    std::ofstream(service) << text;
    std::ofstream(timer) << slurp(sourceDir() + "/deploy/systemd/rating-build.timer");
    CommandResult good = runCommand({"systemd-analyze", "verify", service, timer}, 60);
    EXPECT_TRUE(succeeded(good)) << good.output;
    EXPECT_EQ(good.output, "");

    append(timer, "[Timer]\nOnCalendar=every now and then\n");
    CommandResult bad = runCommand({"systemd-analyze", "verify", service, timer}, 60);
    EXPECT_NE(bad.output.find("every now and then"), std::string::npos) << bad.output;
}

}  // namespace
}  // namespace gr::webtest
