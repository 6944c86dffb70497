/*
 * Checks how a logical file name is resolved through a soft_link element, in the form that fills a
 * character buffer and the form that fills a std::string. A table of cases drives one
 * parameterized test, which prepares the file in a temporary directory, makes the call and
 * compares the result. Two separate tests cover a null name and an element that starts too far
 * into its line.
 */
#include "runtime/resolve_filename.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "slot.h"

namespace {

enum Kind { MISSING, FILE_WITH, SYMLINK_TO_SOFT_LINK };

struct Case {
    const char* what;
    Kind kind;
    const char* content;   // of the file of that name (or of the link's target)
    int len;               // buffer size for the character form
    const char* expected;  // "" means: the logical name itself
};

const Case cases[] = {
    {"no file of that name", MISSING, "", 1024, ""},
    {"symbolic link is used as it is", SYMLINK_TO_SOFT_LINK, "<soft_link>/elsewhere</soft_link>\n",
     1024, ""},
    {"real data file", FILE_WITH, "12 34 56\nmore data\n", 1024, ""},
    {"empty file", FILE_WITH, "", 1024, ""},
    {"element on the second line", FILE_WITH, "\n<soft_link>/real/path</soft_link>\n", 1024, ""},
    {"no end after the value", FILE_WITH, "<soft_link>/real/path\n", 1024, ""},
    {"absolute soft link", FILE_WITH, "<soft_link>/real/path</soft_link>\n", 1024, "/real/path"},
    {"relative soft link", FILE_WITH, "<soft_link>../../projects/p/app_1.0</soft_link>", 1024,
     "../../projects/p/app_1.0"},
    {"whitespace and entities", FILE_WITH, "<soft_link> a&amp;b </soft_link>\n", 1024, "a&b"},
    {"element inside other text", FILE_WITH, "x <soft_link>\t/p q\t</soft_link> y\n", 1024, "/p q"},
    {"value cut to the buffer", FILE_WITH, "<soft_link>/0123456789</soft_link>\n", 8, "/012345"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Resolve : public ::testing::TestWithParam<Case> {};

TEST_P(Resolve, BothForms) {
    const Case& c = GetParam();
    zt::TempDir dir;
    std::string logical = dir.path("job.xml");
    switch (c.kind) {
        case MISSING:
            break;
        case FILE_WITH:
            zt::write_file(logical, c.content);
            break;
        case SYMLINK_TO_SOFT_LINK:
            zt::write_file(dir.path("target"), c.content);
            // The relative target resolves from the link's own directory, so the link leads to a
            // file holding a soft_link element. Following it would give /elsewhere, but the case
            // expects the link's own name.
            ASSERT_EQ(0, symlink("target", logical.c_str()));
            break;
    }
    // A result takes at most len - 1 characters plus the null. With len 8, /0123456789 comes back
    // as /012345.
    std::string expected = *c.expected ? c.expected : logical.substr(0, c.len - 1);

    char physical[1024 + 8];
    memset(physical, '#', sizeof physical);
    double start = dtime();
    EXPECT_EQ(0, zelta_resolve_filename(logical.c_str(), physical, c.len));
    EXPECT_LT(dtime() - start, 0.1);
    EXPECT_EQ(expected, physical);
    EXPECT_EQ('#', physical[c.len]);  // nothing written past the buffer

    // The string form takes no length, so the case cut to 8 would not match here.
    if (c.len == 1024) {
        std::string s = "stale";
        EXPECT_EQ(0, zelta_resolve_filename_s(logical.c_str(), s));
        EXPECT_EQ(expected, s);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Resolve, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, so spaces become underscores.
                             std::string n;
                             for (const char* p = info.param.what; *p; p++)
                                 n += isalnum(*p) ? *p : '_';
                             return n;
                         });

TEST(Resolve, NullNameGivesMinus116AndLeavesTheOutput) {
    char physical[16] = "untouched";
    EXPECT_EQ(ERR_NULL, zelta_resolve_filename(nullptr, physical, sizeof physical));
    EXPECT_STREQ("untouched", physical);
    std::string s = "untouched";
    EXPECT_EQ(ERR_NULL, zelta_resolve_filename_s(nullptr, s));
    EXPECT_EQ("untouched", s);
}

TEST(Resolve, OnlyTheFirst511CharactersOfTheLineCount) {
    zt::TempDir dir;
    std::string logical = dir.path("in");
    // After 505 spaces only the first six characters of the opening tag fall within the 511, so no
    // element is recognised and the logical name comes back.
    zt::write_file(logical, std::string(505, ' ') + "<soft_link>/x</soft_link>\n");
    std::string s;
    EXPECT_EQ(0, zelta_resolve_filename_s(logical.c_str(), s));
    EXPECT_EQ(logical, s);
}

}  // namespace
