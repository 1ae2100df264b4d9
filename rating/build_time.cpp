// The publish time of a build, from its stamps.
#include "rating/build_time.h"

#include <sys/stat.h>

#include "rating/formats.h"
#include "rating/request_state.h"

namespace gr {

time_t servedBuildTime = 0;

time_t buildPublishTime(const std::string& dir) {
    time_t newest = 0;
    for (int i = 0; i < kPeriods; ++i) {
        struct stat st;
        const std::string stamp = dir + "/" + kStampPrefix + ratings[i];
        if (stat(stamp.c_str(), &st) == 0 && st.st_mtime > newest) newest = st.st_mtime;
    }
    return newest;
}

}  // namespace gr
