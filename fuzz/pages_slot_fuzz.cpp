// One slot of the pages file through getIDInfo. The input is slot 1, cut to
// 403 bytes, behind a count word and an empty slot 0, read from memory. A
// slot taken as a site must give texts that fit their buffers: a title of at
// most 100 bytes after escaping (or, for an untitled site, its address), an
// address of at most 255.
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/string_pool.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "rating/request_state.h"
#include "rating/site_records.h"

namespace gr::fuzz {
namespace {

void setUpPagesSlot() {
    quietLog();
}

void runPagesSlot(const uint8_t* data, size_t size) {
    size_t slotBytes = size < static_cast<size_t>(kSlotSize) ? size : kSlotSize;
    std::vector<unsigned char> bytes(4 + kSlotSize + slotBytes, 0);
    const int32_t count = 1;
    memcpy(bytes.data(), &count, 4);
    if (slotBytes > 0) memcpy(bytes.data() + 4 + kSlotSize, data, slotBytes);
    FILE* memory = fmemopen(bytes.data(), bytes.size(), "r");
    check(memory != nullptr, "fmemopen");
    FCGI_FILE file = {memory, nullptr};

    // Each input gets a fresh pool, so that the titles of earlier inputs do
    // not pile up.
    strings = freeStrings(strings);
    strings = newStrings();
    SiteInfo info;
    int result = getIDInfo(1, &info, &file);
    fclose(memory);
    if (!result) return;
    check(info.id != 0, "an empty slot taken as a site");
    check(info.title &&
              (info.title == info.url || strlen(info.title) < static_cast<size_t>(kSiteTextField)),
          "title too long");
    check(info.url && strlen(info.url) < static_cast<size_t>(kEscapedUrlSize), "address too long");
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(pages_slot, gr::fuzz::setUpPagesSlot, gr::fuzz::runPagesSlot)
