// The allocation wrappers (zero-filling, rounding, hooks, failure lines), the
// heap string helpers and the string pool's block rules.
#include "common/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/string_pool.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

using testing::logTo;
using testing::ScratchDir;
using testing::slurp;

// A hook allocator that records the size asked for and fails on request.
size_t lastAsked = 0;
int failAfter = -1;  // number of allocations that still succeed; -1: all
void* recordingMalloc(size_t size) {
    lastAsked = size;
    if (failAfter == 0) return nullptr;
    if (failAfter > 0) --failAfter;
    return malloc(size ? size : 1);
}
void* recordingRealloc(void* p, size_t size) {
    if (failAfter == 0) return nullptr;
    if (failAfter > 0) --failAfter;
    return realloc(p, size);
}
void plainFree(void* p) {
    free(p);
}

struct Hooks {
    Hooks(int fail = -1) {
        failAfter = fail;
        external_malloc = recordingMalloc;
        external_realloc = recordingRealloc;
        external_free = plainFree;
    }
    ~Hooks() {
        external_malloc = nullptr;
        external_realloc = nullptr;
        external_free = nullptr;
        failAfter = -1;
    }
};

TEST(MallocWrapper, BlocksReadAsZeroWhateverTheirSize) {
    for (size_t size : {1u, 17u, 4096u, 1u << 20}) {
        // Dirty the heap first so that a forgotten memset shows.
        void* dirty = malloc(size);
        memset(dirty, 0xAB, size);
        free(dirty);
        unsigned char* p = static_cast<unsigned char*>(GR_MALLOC(size));
        ASSERT_NE(p, nullptr);
        size_t nonZero = 0;
        for (size_t i = 0; i < size; ++i) nonZero += p[i] != 0;
        EXPECT_EQ(nonZero, 0u) << size;
        GR_FREE(p);
    }
}

TEST(MallocWrapper, SegmentsRoundUpToMultiplesOf256) {
    int before = total_malloced;
    do_segments = 1;
    struct Case {
        size_t asked, rounded;
    } cases[] = {{1, 256}, {256, 256}, {257, 512}, {300, 512}};
    int expectedTotal = before;
    for (const Case& c : cases) {
        void* p = GR_MALLOC(c.asked);
        ASSERT_NE(p, nullptr);
        // The rounded size is usable and zero-filled.
        unsigned char* bytes = static_cast<unsigned char*>(p);
        EXPECT_EQ(bytes[c.rounded - 1], 0);
        expectedTotal += static_cast<int>(c.rounded);
        GR_FREE(p);
    }
    do_segments = 0;
    EXPECT_EQ(total_malloced, expectedTotal);
}

TEST(MallocWrapper, HookGetsTheUnroundedSize) {
    Hooks hooks;
    do_segments = 1;
    void* p = GR_MALLOC(300);
    do_segments = 0;
    EXPECT_EQ(lastAsked, 300u);
    GR_FREE(p);
}

TEST(MallocWrapper, FailureIsLoggedWithTheCallersPosition) {
    ScratchDir dir;
    logTo(dir.file("log"));
    Hooks hooks(0);
    void* p = malloc_wrapper(20000, "caller.cpp", 77);
    EXPECT_EQ(p, nullptr);
    void* q = realloc_wrapper(nullptr, 300, "other.cpp", 5);
    EXPECT_EQ(q, nullptr);
    std::string log = slurp(dir.file("log"));
    EXPECT_NE(log.find("] cannot allocate 20000 bytes on caller.cpp:77\n"), std::string::npos);
    EXPECT_NE(log.find("] cannot reallocate 300 bytes on other.cpp:5\n"), std::string::npos);
}

TEST(ReallocWrapper, KeepsContentAndNeedsAllThreeHooks) {
    ScratchDir dir;
    logTo(dir.file("log"));
    char* p = static_cast<char*>(GR_MALLOC(4));
    memcpy(p, "abc", 4);
    p = static_cast<char*>(GR_REALLOC(p, 1 << 16));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    GR_FREE(p);

    external_malloc = recordingMalloc;
    EXPECT_EQ(realloc_wrapper(nullptr, 10, "x.cpp", 1), nullptr);
    int dummy;
    free_wrapper(&dummy, "y.cpp", 2);  // no free hook: logged, not released
    external_malloc = nullptr;
    std::string log = slurp(dir.file("log"));
    EXPECT_NE(log.find("] no external realloc defined\n"), std::string::npos);
    EXPECT_NE(log.find("] cannot reallocate 10 bytes on x.cpp:1\n"), std::string::npos);
    EXPECT_NE(log.find("] no external free defined. y.cpp:2\n"), std::string::npos);
}

TEST(HeapStrings, CopyAndAppend) {
    EXPECT_EQ(copystring(nullptr), nullptr);
    char* s = addstring(nullptr, "abc");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(addstring(s, nullptr), s);
    s = addstring(s, "def");
    EXPECT_STREQ(s, "abcdef");
    {
        Hooks hooks(0);
        ScratchDir dir;
        logTo(dir.file("log"));
        // A failed append leaves the old text allocated and unchanged.
        EXPECT_EQ(addstring(s, "ghi"), nullptr);
        EXPECT_STREQ(s, "abcdef");
    }
    GR_FREE(s);
}

TEST(StringPool, EmptyStringStoresItsTerminator) {
    Strings* pool = newStrings();
    char* e = addString(pool, "");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    EXPECT_EQ(addString(pool, nullptr), nullptr);
    EXPECT_EQ(addString(nullptr, "x"), nullptr);
    EXPECT_EQ(freeStrings(pool), nullptr);
    EXPECT_EQ(freeStrings(nullptr), nullptr);
}

TEST(StringPool, AddressesStayValidAcrossManyBlocks) {
    Strings* pool = newStrings();
    std::vector<std::pair<char*, std::string>> kept;
    for (int i = 0; i < 30000; ++i) {
        std::string text = "site-" + std::to_string(i) + std::string(i % 37, 'x');
        char* at = addString(pool, text.c_str());
        ASSERT_NE(at, nullptr);
        kept.emplace_back(at, text);
    }
    for (const auto& [at, text] : kept) ASSERT_EQ(std::string(at), text);
    freeStrings(pool);
}

#ifndef GR_SANITIZED
// (Under the sanitizers every string is a block of its own.)
TEST(StringPool, BlockBoundaries) {
    Strings* pool = newStrings();
    std::string chunk(1023, 'c');  // 1,024 bytes with the terminator
    for (int i = 0; i < 256; ++i) ASSERT_NE(addString(pool, chunk.c_str()), nullptr);
    EXPECT_EQ(pool->nOfParts, 1);
    EXPECT_EQ(pool->size, kStringBlockSize);
    char* next = addString(pool, "n");
    EXPECT_EQ(pool->nOfParts, 2);
    EXPECT_EQ(next, pool->parts[1]);
    // A string that does not fit what is left starts a new block; the tail stays unused.
    std::string big(kStringBlockSize - 2, 'b');
    char* b = addString(pool, big.c_str());
    EXPECT_EQ(pool->nOfParts, 3);
    EXPECT_EQ(b, pool->parts[2]);
    // The one byte still free in the third block takes an empty string.
    EXPECT_EQ(addString(pool, ""), b + big.size() + 1);
    EXPECT_EQ(pool->nOfParts, 3);
    freeStrings(pool);
}

TEST(StringPool, FailedGrowthLeavesThePoolUsable) {
    ScratchDir dir;
    logTo(dir.file("log"));
    Strings* pool = newStrings();
    char* first = addString(pool, "first");
    {
        Hooks hooks(0);  // the new block cannot be had
        std::string big(kStringBlockSize - 2, 'b');
        EXPECT_EQ(addString(pool, big.c_str()), nullptr);
    }
    {
        Hooks hooks(1);  // the block comes, the block list cannot grow
        std::string big(kStringBlockSize - 2, 'b');
        EXPECT_EQ(addString(pool, big.c_str()), nullptr);
    }
    EXPECT_EQ(pool->nOfParts, 1);
    EXPECT_STREQ(first, "first");
    EXPECT_NE(addString(pool, "again"), nullptr);
    freeStrings(pool);
}
#endif

}  // namespace
}  // namespace gr
