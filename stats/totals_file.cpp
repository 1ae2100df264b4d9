// Reading and replacing the totals file.
#include "stats/totals_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/atomic_write.h"
#include "stats/day_file.h"

namespace gr {

std::string totalsPath(const std::string& statDir) {
    return statDir + "/totals";
}

bool readTotals(const std::string& path, std::vector<int64_t>* totals, int* throughDay,
                std::string* why) {
    // Both results are reset first, so a missing or refused file leaves zeros and day 0 rather
    // than the caller's old values.
    totals->assign(kMaxSites, 0);
    *throughDay = 0;
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) {
        if (errno == ENOENT) return true;
        return *why = "cannot open " + path + ": " + strerror(errno), false;
    }
    uint32_t head[4];
    std::vector<int32_t> values(kMaxSites);
    // The header is compared only once all four words are read. The final fgetc refuses trailing
    // bytes, so only a file of exactly 16 + 4 * 700,000 = 2,800,016 bytes passes.
    bool ok = fread(head, 4, 4, f) == 4 && head[0] == kTotalsMagic && head[1] == kTotalsVersion &&
              head[3] == static_cast<uint32_t>(kMaxSites) &&
              fread(values.data(), 4, kMaxSites, f) == static_cast<size_t>(kMaxSites) &&
              fgetc(f) == EOF;
    fclose(f);
    if (!ok) return *why = path + ": not a whole totals file", false;
    // A negative stored total is read as 0.
    for (int i = 0; i < kMaxSites; i++) (*totals)[i] = std::max<int32_t>(values[i], 0);
    *throughDay = static_cast<int>(head[2]);
    return true;
}

bool writeTotals(const std::string& path, const std::vector<int64_t>& totals, int throughDay,
                 std::string* why) {
    uint32_t head[4] = {kTotalsMagic, kTotalsVersion, static_cast<uint32_t>(throughDay),
                        static_cast<uint32_t>(kMaxSites)};
    std::vector<int32_t> values(kMaxSites);
    // Sites beyond the end of a short vector stay 0, and extra entries are dropped. The limit is
    // applied in 64 bits before the cast, so 3,000,000,000 is stored as 2,147,483,647 instead of
    // wrapping negative.
    for (int i = 0; i < kMaxSites && i < static_cast<int>(totals.size()); i++)
        values[i] = static_cast<int32_t>(std::min<int64_t>(totals[i], kTotalMax));
    FilePiece pieces[2] = {{head, sizeof head}, {values.data(), values.size() * 4}};
    return replaceFile(path, pieces, 2, why);
}

}  // namespace gr
