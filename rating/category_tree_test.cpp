// Rules of the category tree: parents, paths, look-ups, malformed lines and
// the limits of the file.
#include "rating/category_tree.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "common/koi8.h"
#include "rating/rating_writer.h"
#include "tests/support/rating_home.h"

namespace gr {
namespace {

using testing::RatingHome;
using testing::writeCategoriesText;

// A null text becomes the visible word "(null)", since building a std::string from a null pointer
// is undefined. An unset path then shows up as an ordinary mismatch instead of ending the test
// run.
std::string str(const char* s) {
    return s ? s : "(null)";
}

// Loads the tree from lines written by the writer library.
int loadLines(const RatingHome& h, const std::vector<CategoryLine>& lines) {
    // EXPECT rather than ASSERT, because the fatal form returns without a value and so compiles
    // only in void functions. After a failed write the load still runs, and the caller checks its
    // result.
    EXPECT_EQ(writeCategoriesFile(h.conf("categories").c_str(), lines.data(),
                                  static_cast<int>(lines.size())),
              1);
    return loadCategories();
}

TEST(CategoryTree, ExampleFileBuildsPathsAndParents) {
    RatingHome h;
    ASSERT_EQ(loadLines(h, {{10, 0, "news", "Новости"_koi},
                            {11, 1, "sport", "Спорт"_koi},
                            {12, 2, "foot", "Футбол"_koi}}),
              1);
    // The built-in root counts as a record, so three lines give four.
    ASSERT_EQ(nOfCategories, 4);
    EXPECT_EQ(str(cats[0].nick_path), "All");
    EXPECT_EQ(str(cats[0].name), "Рейтинг"_koi);
    const Category* foot = categoryById(12);
    ASSERT_NE(foot, nullptr);
    EXPECT_EQ(foot->parent, 11);
    // Positions count the root as 0: news is 1, sport 2 and foot 3.
    EXPECT_EQ(foot->parent_pos, 2);
    EXPECT_EQ(foot->level, 2);
    // Each path extends the parent's finished path: "news", then "news-sport", then
    // "news-sport-foot". This works because a parent's line comes before its children's.
    EXPECT_EQ(str(foot->nick_path), "news-sport-foot");
    EXPECT_EQ(str(foot->name_path), std::string("Новости > Спорт > Футбол"_koi));
    EXPECT_EQ(foot->sites, 0);
    // Top-level records share their paths with name and nick.
    const Category* news = categoryById(10);
    // Both sides are char pointers, so this compares addresses, not text. freeTree relies on that
    // identity to release a shared string once.
    EXPECT_EQ(news->name_path, news->name);
    EXPECT_EQ(news->nick_path, news->nick);
    EXPECT_EQ(news->parent, 0);
    EXPECT_EQ(categoryIdByNick("news-sport"), 11);
    EXPECT_EQ(categoryIdByNick("All"), 0);
    EXPECT_EQ(categoryIdByNick("News-sport"), -1);  // keys are case-sensitive
    // The index is keyed by the whole nick_path, so the nick of a nested category alone finds
    // nothing.
    EXPECT_EQ(categoryIdByNick("sport"), -1);
    EXPECT_EQ(categoryById(13), nullptr);
}

// With nothing to read, the count stays at 1 and each index holds the root as its single entry.
TEST(CategoryTree, EmptyFileGivesTheRootAlone) {
    RatingHome h;
    writeCategoriesText(h, "");
    ASSERT_EQ(loadCategories(), 1);
    EXPECT_EQ(nOfCategories, 1);
    EXPECT_EQ(categoryIdByNick("All"), 0);
    ASSERT_NE(categoryById(0), nullptr);
    EXPECT_EQ(categoryById(0), &cats[0]);
    EXPECT_EQ(categoryIdByNick("news"), -1);
    EXPECT_EQ(categoryById(1), nullptr);
    EXPECT_EQ(categoryIdByNick(nullptr), -1);
}

TEST(CategoryTree, MissingFileIsLoggedWithTheSystemError) {
    RatingHome h;
    EXPECT_EQ(loadCategories(), 0);
    EXPECT_NE(h.log().find("cannot open " + h.conf("categories") + ": No such file or directory"),
              std::string::npos)
        << h.log();
}

// Each case: the file, then the identifier looked at and what it must have.
struct ParentCase {
    const char* what;
    std::string file;
    int id;
    int parent;
    // Index in cats, where the root is 0 and the first line of the file is 1.
    int parentPos;
    std::string nickPath;
    std::string namePath;
};

class ParentRules : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ParentRules, Hold) {
    const ParentCase& c = GetParam();
    RatingHome h;
    writeCategoriesText(h, c.file);
    ASSERT_EQ(loadCategories(), 1);
    const Category* cat = categoryById(c.id);
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(cat->parent, c.parent);
    EXPECT_EQ(cat->parent_pos, c.parentPos);
    EXPECT_EQ(str(cat->nick_path), c.nickPath);
    EXPECT_EQ(str(cat->name_path), c.namePath);
    // The round trip by key works only if no earlier record of the case has the same nick_path,
    // because the look-up returns the first equal entry.
    EXPECT_EQ(categoryIdByNick(c.nickPath.c_str()), c.id);
}

// A level 1 line with no level 0 before it takes position 0 as its parent, so its name_path begins
// with the root's display name while its nick_path begins with "All".
const std::string kRoot = "Рейтинг"_koi;

// In the skipped-level case b is at position 2 and remembered for level 1. The later c replaces
// only the level 0 entry, so d at level 2 still finds b. In the empty-field case neighbouring tabs
// act as one separator: "foo" lands in the level and reads as 0, "Bar" becomes the nick and the
// name is left empty.
INSTANTIATE_TEST_SUITE_P(
    CategoryTree, ParentRules,
    ::testing::Values(
        ParentCase{"level 1 before any level 0 hangs below the root", "5\t1\tx\tX\n", 5, 0, 0,
                   "All-x", kRoot + " > X"},
        ParentCase{"a skipped level attaches to the last line of the level above, even in an "
                   "earlier branch",
                   "1\t0\ta\tA\n2\t1\tb\tB\n3\t0\tc\tC\n4\t2\td\tD\n", 4, 2, 2, "a-b-d",
                   "A > B > D"},
        ParentCase{"a negative level is its own path below the root", "1\t0\ta\tA\n2\t-1\tn\tN\n",
                   2, 0, 0, "n", "N"},
        ParentCase{"a negative level is never a parent", "1\t0\ta\tA\n2\t-1\tn\tN\n3\t1\tc\tC\n", 3,
                   1, 1, "a-c", "A > C"},
        ParentCase{"a child of 50000 shows its own name only",
                   "50000\t0\tpartner\tP\n50001\t1\tkid\tKid\n", 50001, 50000, 1, "partner-kid",
                   "Kid"},
        ParentCase{"a grandchild of 50000 shows the child's name and its own",
                   "50000\t0\tpartner\tP\n50001\t1\tkid\tKid\n50002\t2\tgk\tGk\n", 50002, 50001, 2,
                   "partner-kid-gk", "Kid > Gk"},
        ParentCase{"an empty level field shifts the nick into the level", "5\t\tfoo\tBar\n", 5, 0,
                   0, "Bar", ""},
        ParentCase{"a numeric nick shifted into the level is read as the level",
                   "1\t0\ta\tA\n5\t\t1\tb\tB\n", 5, 1, 1, "a-b", "A > B"},
        ParentCase{"numbers are read like strtol and extra fields are ignored",
                   "  7xyz\t0abc\tn\tN\textra\tmore\n", 7, 0, 0, "n", "N"},
        ParentCase{"a carriage return stays part of the name", "8\t0\tn\tN\r\n", 8, 0, 0, "n",
                   "N\r"}),
    [](const ::testing::TestParamInfo<ParentCase>& test) {
        // Test names may hold only letters, digits and underscores, so the index is used.
        // Inserting a case renumbers those after it.
        return "Case" + std::to_string(test.index);
    });

// A blank line yields four empty fields, hence id 0 and level 0. Three records then share id 0,
// and the stable sort keeps the root in front of them.
TEST(CategoryTree, BlankLineIsARecordThatNeverShadowsTheRoot) {
    RatingHome h;
    writeCategoriesText(h, "\n1\t0\ta\tA\n\n");
    ASSERT_EQ(loadCategories(), 1);
    ASSERT_EQ(nOfCategories, 4);
    EXPECT_EQ(cats[1].id, 0);
    EXPECT_EQ(str(cats[1].nick_path), "");
    EXPECT_EQ(categoryById(0), &cats[0]);  // the first record with id 0 is the root
}

TEST(CategoryTree, DuplicatesAndExtremeIdentifiers) {
    RatingHome h;
    // The difference of the two extremes is 4000000000, beyond a 32-bit int, so a comparison by
    // subtraction would sort them wrongly.
    writeCategoriesText(h,
                        "7\t0\tfirst\tF\n7\t0\tsecond\tS\n2000000000\t0\tbig\tB\n"
                        "-2000000000\t0\tsmall\tS\n3\t0\tmid\tM\n");
    ASSERT_EQ(loadCategories(), 1);
    EXPECT_EQ(str(categoryById(7)->nick), "first");
    // Identifiers far apart of opposite sign still sort and are found.
    ASSERT_NE(categoryById(2000000000), nullptr);
    ASSERT_NE(categoryById(-2000000000), nullptr);
    EXPECT_EQ(str(categoryById(3)->nick), "mid");
    // Less-or-equal, because the two records with id 7 are neighbours.
    for (int i = 1; i < nOfCategories; ++i) EXPECT_LE(catsById[i - 1]->id, catsById[i]->id);
}

TEST(CategoryTree, LongTextsAreCutAndFoundInTheirCutForm) {
    RatingHome h;
    std::string nick(70, 'n');
    std::string child(70, 'c');
    std::string name(100, 'x');
    writeCategoriesText(h, "1\t0\t" + nick + "\t" + name + "\n2\t1\t" + child + "\tC\n");
    ASSERT_EQ(loadCategories(), 1);
    EXPECT_EQ(str(categoryById(1)->name), std::string(79, 'x'));
    // The full path has 70 + 1 + 70 = 141 bytes; the 79 kept are the parent's nick, the dash and
    // eight letters of the child.
    std::string cut = (nick + "-" + child).substr(0, 79);
    EXPECT_EQ(str(categoryById(2)->nick_path), cut);
    EXPECT_EQ(categoryIdByNick(cut.c_str()), 2);
    // The look-up compares the key as given and does not shorten it, so the uncut path finds
    // nothing.
    EXPECT_EQ(categoryIdByNick((nick + "-" + child).c_str()), -1);
}

TEST(CategoryTree, LineLongerThan255BytesContinuesAsALineOfItsOwn) {
    RatingHome h;
    // 255 bytes in the first piece; the rest "\t0\ttail\tT" becomes a record.
    std::string first = "1\t0\tn\t" + std::string(255 - 6, 'x');
    // The prefix takes 6 bytes and the name 249, which fills the first read without a newline. The
    // digit 9 therefore starts the next piece and becomes its id.
    writeCategoriesText(h, first + "9\t0\ttail\tT\n");
    ASSERT_EQ(loadCategories(), 1);
    ASSERT_EQ(nOfCategories, 3);
    EXPECT_EQ(cats[2].id, 9);
    EXPECT_EQ(categoryIdByNick("tail"), 9);
}

TEST(CategoryTree, LimitsRefuseTheFileAndKeepThePreviousTree) {
    RatingHome h;
    writeCategoriesText(h, "1\t0\tkeep\tK\n");
    ASSERT_EQ(loadCategories(), 1);

    std::string full;
    // 499 lines plus the root fill all 500 records.
    for (int i = 1; i <= 499; ++i)
        full += std::to_string(i) + "\t0\tn" + std::to_string(i) + "\tN\n";
    writeCategoriesText(h, full);
    ASSERT_EQ(loadCategories(), 1);
    EXPECT_EQ(nOfCategories, 500);
    EXPECT_EQ(categoryIdByNick("n499"), 499);

    // Emptying the log ensures that the texts found below come from the next load.
    h.clearLog();
    writeCategoriesText(h, full + "500\t0\tn500\tN\n");
    EXPECT_EQ(loadCategories(), 0);
    EXPECT_NE(h.log().find(h.conf("categories")), std::string::npos) << h.log();
    // The count is checked before a line is parsed, so the 500th line is refused with 500 records
    // already present.
    EXPECT_NE(h.log().find("line 500"), std::string::npos) << h.log();
    EXPECT_EQ(nOfCategories, 500);
    EXPECT_EQ(categoryIdByNick("n499"), 499);

    h.clearLog();
    writeCategoriesText(h, "1\t0\ta\tA\n2\t1\tb\tB\n3\t4\tdeep\tD\n");
    EXPECT_EQ(loadCategories(), 0);
    EXPECT_NE(h.log().find("line 3"), std::string::npos) << h.log();
    EXPECT_NE(h.log().find(h.conf("categories")), std::string::npos) << h.log();
    // The refused load freed only its own records, so the 500-record tree still answers.
    EXPECT_EQ(categoryIdByNick("n499"), 499);

    // Level 3 is the deepest accepted. It looks up its parent under level 2 and is not remembered
    // itself, since nothing can hang below it.
    writeCategoriesText(h, "1\t0\ta\tA\n2\t1\tb\tB\n3\t2\tc\tC\n4\t3\td\tD\n");
    ASSERT_EQ(loadCategories(), 1);
    EXPECT_EQ(str(categoryById(4)->nick_path), "a-b-c-d");
}

TEST(CategoryTree, NamesAreInRussianAlphabeticalOrder) {
    // The expected order holds only under this collation, which strcoll uses for the name index.
    // setlocale returns null when it is not installed.
    if (!setlocale(LC_COLLATE, "ru_SU.KOI8-R"))
        GTEST_SKIP() << "locale ru_SU.KOI8-R is not installed (localedef -i ru_RU -f KOI8-R "
                        "ru_SU.KOI8-R)";
    RatingHome h;
    // In KOI8-R byte order Ю comes before А and Ц before Д.
    ASSERT_EQ(loadLines(h, {{1, 0, "c", "Цветы"_koi},
                            {2, 0, "d", "Дом"_koi},
                            {3, 0, "a", "Авто"_koi},
                            {4, 0, "y", "Юмор"_koi},
                            {5, 0, "b", "Бизнес"_koi}}),
              1);
    std::vector<int> order;
    for (int i = 0; i < nOfCategories; ++i) order.push_back(catsByName[i]->id);
    EXPECT_EQ(order, (std::vector<int>{3, 5, 2, 0, 1, 4}));  // А Б Д Р(ейтинг) Ц Ю
}

TEST(CategoryTree, NickIndexIsInByteOrder) {
    RatingHome h;
    writeCategoriesText(h, "1\t0\tb\tB\n2\t0\tB\tB\n3\t0\ta\tA\n");
    ASSERT_EQ(loadCategories(), 1);
    std::vector<std::string> order;
    for (int i = 0; i < nOfCategories; ++i) order.push_back(catsByNick[i]->nick_path);
    // Capitals have lower byte values than small letters, so "B" precedes "a". The look-up's
    // binary search needs exactly the order strcmp gives, whatever collation is set for names.
    EXPECT_EQ(order, (std::vector<std::string>{"All", "B", "a", "b"}));
}

}  // namespace
}  // namespace gr
