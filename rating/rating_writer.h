// Writers of the rating builder's binding formats (rating/formats.h): the
// categories file, a category ranking file, the pages file and the four
// period stamps. The rating builder, tests, benchmarks and the sample tool
// use them; the service only reads these files. Every file is written under a temporary name and
// renamed over the old one, so a reader sees either the old or the new file, never a mixture.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

#include "rating/formats.h"

namespace gr {

// Writes `size` bytes as the new content of `path` through a temporary file
// and a rename. Returns 1, or 0 after logging what failed.
int publishFile(const char* path, const void* data, int64_t size);

// One line of the categories file; nick and name are KOI8-R bytes.
struct CategoryLine {
    int id;
    int level;
    std::string_view nick;
    std::string_view name;
};

// Writes the lines as "id<TAB>level<TAB>nick<TAB>name\n". Returns 1 or 0 (logged).
int writeCategoriesFile(const char* path, const CategoryLine* lines, int count);

// One ranking block: the totals and the n identifiers in rank order.
struct RatingBlock {
    int32_t hits;
    int32_t hosts;
    const int32_t* ids;  // n entries; may be null when n is 0
};

// Writes a ranking file of n sites: n, then the twelve blocks in the order
// rating_id * 3 + sort_id. Returns 1 or 0 (logged).
int writeCategoryRating(const char* path, int32_t n, const RatingBlock blocks[kRatingBlocks]);

// One slot of the pages file. Texts longer than 100 bytes are written as
// their first 101 bytes without a terminator (a damaged field, for tests).
struct PageSlot {
    int32_t id;
    int32_t category_id;
    uint8_t flags;
    std::string_view title;
    std::string_view url;
    int32_t values[4][2];
    uint16_t positions[4][4][2];
    int32_t old_values[4][2];
    uint16_t old_positions[4][4][2];
};

// The 403 bytes of one slot.
void encodeSlot(const PageSlot& slot, unsigned char out[kSlotSize]);

// A pages file being written slot by slot in identifier order.
struct PagesWriter {
    int fd = -1;
    char path[512] = {};
    char tempPath[520] = {};
    unsigned char* buffer = nullptr;  // write-behind buffer
    int used = 0;
    int nextSlot = 0;  // the slot number the next byte belongs to
    bool failed = false;
};

// Starts a pages file at `path` (written to a temporary name). Returns 1 or 0 (logged).
int pagesOpen(PagesWriter* w, const char* path);

// Writes slot number `slot` (not below the previous one); the slots between
// are written empty. Returns 1 or 0 (logged).
int pagesAdd(PagesWriter* w, int slot, const PageSlot& s);

// Pads with empty slots up to `slots` slots in all (when more than written),
// writes `count` at offset 0, and renames the file into place. Returns 1 or
// 0 (logged, and the temporary file is removed).
int pagesClose(PagesWriter* w, int32_t count, int slots);

// Abandons the file: removes the temporary file and releases the buffer.
void pagesAbort(PagesWriter* w);

// Creates or rewrites the stamp file hits-<period> in `ratingDir` and sets
// its modification time to `mtime`. Returns 1 or 0 (logged).
int writeStamp(const char* ratingDir, int period, time_t mtime);

// The four stamps, Today to Average, all with time `mtime`. Returns 1 or 0.
int writeStamps(const char* ratingDir, time_t mtime);

}  // namespace gr
