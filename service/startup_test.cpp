// Start-up in child processes: under memory shortage the N-th allocation of
// init fails, for N = 1, 2, ... until a run sees no failure, and every run
// that fails ends with init's 0 and the cause in the log, the templates
// after a failed one unloaded; the settings are those start-up saw.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "advert/vantor.h"
#include "common/log.h"
#include "common/settings.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "render/templates.h"
#include "service/request_loop.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/service_home.h"

namespace gr::testing {
namespace {

// What one start-up in a child process did, packed into its exit status.
struct StartUp {
    int result = -1;       // init's result
    int templates = 0;     // template handles set, counted from the first
    bool gapped = false;   // a handle set after an empty one
    bool tree = false;     // the category tree is loaded
    bool buffers = false;  // the request buffers and the string pool exist
};

StartUp startUpFailing(const std::string& home, int nth) {
    pid_t pid = fork();
    if (pid == 0) {
        Settings s = readSettingsFromEnvironment();
        s.home = home;
        overrideSettings(s);
        resetMessageLog();  // init decides the destination, as in a fresh process
        int result = 0;
        {
            AllocHooks fail;
            fail.failNth(nth);
            result = init();
        }
        // The load order of the templates.
        Template* const inOrder[] = {headerTemplate,     footerTemplate, topMenuTemplate,
                                     bottomMenuTemplate, rowTemplate,    pageTemplate,
                                     pageTemplateContent};
        int loaded = 0;
        bool gapped = false;
        for (Template* t : inOrder) {
            if (t && loaded < 0) gapped = true;
            if (!t && loaded >= 0) loaded = -loaded - 1;
            if (t && loaded >= 0) ++loaded;
        }
        if (loaded < 0) loaded = -loaded - 1;
        bool buffers = url && root && category && rating && sort && page && temp && strings;
        _exit(result << 6 | (buffers ? 1 : 0) << 5 | (gapped ? 1 : 0) << 4 | loaded << 1 |
              (categoryById(0) ? 1 : 0));
    }
    StartUp s;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return s;
    int code = WEXITSTATUS(status);
    s.result = code >> 6 & 1;
    s.buffers = code >> 5 & 1;
    s.gapped = code >> 4 & 1;
    s.templates = code >> 1 & 7;
    s.tree = code & 1;
    return s;
}

TEST(StartUp, EveryAllocationFailureEndsItWithItsCause) {
    ServiceHome h;
    static const std::regex allocLine("\\] cannot (re)?allocate [0-9]+ bytes on [^\n]+\n");
    bool completed = false;
    bool sawBuffers = false, sawTemplates = false, sawTree = false;  // each kind of failure
    for (int nth = 1; nth <= 5000 && !completed; ++nth) {
        size_t before = h.log().size();
        StartUp s = startUpFailing(h.home(), nth);
        std::string logged = h.log().substr(before);
        ASSERT_GE(s.result, 0) << "start-up did not end normally at allocation " << nth;
        EXPECT_FALSE(s.gapped) << nth;
        bool failed = std::regex_search(logged, allocLine);
        if (!failed) {
            // No allocation left to fail: a complete start-up.
            EXPECT_EQ(s.result, 1) << logged;
            EXPECT_EQ(s.templates, 7);
            EXPECT_TRUE(s.tree);
            completed = true;
            continue;
        }
        bool templatesLine = logged.find("] cannot load templates\n") != std::string::npos;
        bool treeLine = logged.find("] cannot load categories\n") != std::string::npos;
        if (s.result == 1) {
            // Some allocations may fail without harm (a template whose file
            // could not be read fills to an empty text), but a process that
            // says it is ready has all of its start-up state.
            EXPECT_TRUE(s.buffers && s.templates == 7 && s.tree) << nth << "\n" << logged;
            EXPECT_FALSE(templatesLine || treeLine) << nth << "\n" << logged;
        } else if (!s.buffers) {
            // The wrapper's line is the only one.
            sawBuffers = true;
            EXPECT_EQ(s.templates, 0) << nth;
            EXPECT_FALSE(templatesLine || treeLine) << nth << "\n" << logged;
        } else if (s.templates < 7) {
            sawTemplates = true;
            EXPECT_TRUE(templatesLine && !treeLine) << nth << "\n" << logged;
            EXPECT_FALSE(s.tree) << nth;
        } else {
            sawTree = true;
            EXPECT_FALSE(s.tree) << nth;
            EXPECT_TRUE(treeLine && !templatesLine) << nth << "\n" << logged;
        }
    }
    EXPECT_TRUE(completed) << "start-up still failing after 5000 allocations";
    EXPECT_TRUE(sawBuffers && sawTemplates && sawTree);
}

// The public host name comes from the environment start-up sees, not from
// what a request brings: libfcgi replaces the environment at every accept.
TEST(StartUp, ServerNameIsReadOnceBeforeTheFirstRequest) {
    ServiceHome h;
    struct {
        const char* atStart;  // null: unset
        const char* expected;
    } cases[] = {{"rating.example.net", "rating.example.net"}, {nullptr, "localhost"}};
    for (const auto& c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("RATING_HOME", h.home().c_str(), 1);
            if (c.atStart)
                setenv("RATING_SERVER_NAME", c.atStart, 1);
            else
                unsetenv("RATING_SERVER_NAME");
            if (init() != 1) _exit(2);
            // What the environment of a later request says does not count.
            setenv("RATING_SERVER_NAME", "request.example.org", 1);
            char* name = getproc("ServerName", nullptr, nullptr, nullptr, nullptr);
            bool same = name && strcmp(name, c.expected) == 0;
            kesto_my_free(name);
            _exit(same ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (c.atStart ? c.atStart : "unset") << ": status " << status;
    }
}

}  // namespace
}  // namespace gr::testing
