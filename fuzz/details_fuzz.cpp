// The details' files as the programs that read them meet them. The first
// byte picks the file, the rest is its content:
//   even: a detail file; an accepted one encodes back to a file that reads
//         the same, and merging its sites into one keeps every list within
//         its size with every error within its count;
//   odd:  a day's detail journal, replayed the way the reader does on start;
//         the replay must cut the file after the last record it kept, so
//         that a second replay gives the same details.
#include <unistd.h>

#include <string>

#include "common/whole_file.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "stats/day_details.h"
#include "stats/detail_store.h"

namespace gr::fuzz {
namespace {

std::string statDir, detailPath, journalPath;

void setUpDetails() {
    quietLog();
    std::string home = scratchHome();
    statDir = home + "/stat";
    detailPath = home + "/stat/input.details";
    journalPath = daysDir(statDir) + "/20260101.djournal";
    DetailStore probe;
    std::string why;
    check(probe.start(statDir, 1024, &why), "the detail store cannot start");
}

void checkList(const TopList& list) {
    check(list.entries.size() <= static_cast<size_t>(kTopSize), "a list past its size");
    for (const TopEntry& e : list.entries) check(e.error <= e.count, "an error above its count");
}

void runDetailFile(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    DetailFile f;
    std::string why;
    if (!decodeDetails(bytes, &f, &why)) {
        check(!why.empty(), "a refused detail file without a reason");
        return;
    }
    std::vector<const SiteDetailsRecord*> list;
    for (const SiteDetailsRecord& r : f.sites) list.push_back(&r);
    std::string again = encodeDetails(f.day, f.closed, f.written, list);
    DetailFile g;
    check(decodeDetails(again, &g, &why), "an encoded file is refused");
    std::vector<const SiteDetailsRecord*> list2;
    for (const SiteDetailsRecord& r : g.sites) list2.push_back(&r);
    check(encodeDetails(g.day, g.closed, g.written, list2) == again,
          "a file read back encodes otherwise");
    if (f.sites.empty()) return;
    SiteDetails all = f.sites[0].d;
    for (size_t i = 1; i < f.sites.size(); i++) mergeDetails(&all, f.sites[i].d);
    checkList(all.pages);
    checkList(all.referrers);
}

std::string replayed() {
    DetailStore store;
    std::string why;
    check(store.start(statDir, 1024, &why), "the detail store cannot start");
    check(store.replay(20260101, 1L << 40, &why), "replay of a readable journal failed");
    check(store.writeOpen(&why), "the replayed details cannot be written");
    std::string out;
    check(readWholeFile(detailFilePath(statDir, 20260101), 1 << 24, &out, &why),
          "the replayed details cannot be read");
    return out.substr(0, 20) + out.substr(24);  // without the time of writing
}

void runJournal(const uint8_t* data, size_t size) {
    unlink(detailFilePath(statDir, 20260101).c_str());
    writeInput(journalPath, data, size);
    std::string first = replayed();
    check(access(journalPath.c_str(), F_OK) == 0, "the replay removed the journal");
    check(replayed() == first, "a second replay of the cut journal differs");
}

void runDetails(const uint8_t* data, size_t size) {
    if (size == 0) return;
    if (data[0] % 2 == 0)
        runDetailFile(data + 1, size - 1);
    else
        runJournal(data + 1, size - 1);
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(details, gr::fuzz::setUpDetails, gr::fuzz::runDetails)
