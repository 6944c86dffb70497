#include "regex/regexp_hints.h"

#include <gtest/gtest.h>

#include <string>

#include "regex/regexp.h"
#include "regex/regexp_memory.h"

namespace {

struct HintCase {
    const char* pattern;
    const char* text;
    int result;  // of check_hints: 0, 1 or RE_SEARCH
    int start;   // 1: entry 0's start offset; RE_SEARCH: where the search begins
    int end;     // 1: entry 0's end offset
};

// What the hints alone decide, one row per hint: the literal patterns are
// matched without the matcher, the others rule texts out or narrow the
// search's first position.
const HintCase kHintCases[] = {
    {"abc", "xxabcx", 1, 2, 5},  // a literal anywhere
    {"abc", "xxabx", 0, 0, 0},   //
    {"^abc", "abcd", 1, 0, 3},   // a prefix
    {"^abc", "xabc", 0, 0, 0},   //
    {"abc$", "xabc", 1, 1, 4},   // a suffix
    {"abc$", "abcx", 0, 0, 0},   //
    {"^abc$", "abc", 1, 0, 3},   // the whole text
    {"^abc$", "abcc", 0, 0, 0},  //
    {"\\.txt$", "out.txt", 1, 3, 7},
    {"\\.txt$", "out.txt.bak", 0, 0, 0},
    {"a.c", "xxabc", regexp_hints::RE_SEARCH, 2, 0},  // the lead's first place
    {"a.c", "xxbc", 0, 0, 0},                         // no lead
    {"x[0-9]+y", "x12z", 0, 0, 0},                    // the needed "y" is missing
    {"x[0-9]+y", "ax1y", regexp_hints::RE_SEARCH, 1, 0},
    {"[ab]$", "xc", 0, 0, 0},  // the last byte cannot end a match
    {"[ab]$", "xa", regexp_hints::RE_SEARCH, 0, 0},
    {"a|b", "xyz", regexp_hints::RE_SEARCH, 0, 0},  // several alternatives: no hint
    {"", "", regexp_hints::RE_SEARCH, 0, 0},        // nothing to find: the matcher decides
};

TEST(RegexpHints, DecideWhatTheyCanAndAgreeWithTheMatcher) {
    for (const HintCase& c : kHintCases) {
        std::string where = std::string("pattern '") + c.pattern + "' text '" + c.text + "'";
        tag_regexp* re = nullptr;
        ASSERT_EQ(0, re_comp_w(&re, c.pattern)) << where;
        regmatch entry = {-1, -1};
        const char* start = nullptr;
        int r = regexp_hints::check_hints(re, c.text, &entry, &start);
        EXPECT_EQ(c.result, r) << where;
        if (r == 1) {
            EXPECT_EQ(c.start, entry.start_offset) << where;
            EXPECT_EQ(c.end, entry.end_offset) << where;
        } else if (r == regexp_hints::RE_SEARCH) {
            ASSERT_NE(nullptr, start) << where;
            EXPECT_EQ(c.start, start - c.text) << where;
        }
        // The plain matcher, without any further hint, reaches the same verdict.
        ReExecOptions plain;
        plain.use_hints = false;
        regmatch searched = {-1, -1};
        int m = re_exec_w_options(re, c.text, 1, &searched, &plain);
        if (r != regexp_hints::RE_SEARCH) {
            EXPECT_EQ(r, m) << where;
            if (r == 1) {
                EXPECT_EQ(entry.start_offset, searched.start_offset) << where;
                EXPECT_EQ(entry.end_offset, searched.end_offset) << where;
            }
        } else if (m == 1) {
            EXPECT_GE(searched.start_offset, c.start) << where;
        }
        re_cfree(re);
    }
}

TEST(RegexpHints, LiteralMatchWithoutEntriesWritesNothing) {
    tag_regexp* re = nullptr;
    ASSERT_EQ(0, re_comp_w(&re, "abc"));
    const char* start = nullptr;
    EXPECT_EQ(1, regexp_hints::check_hints(re, "zabc", nullptr, &start));
    EXPECT_EQ(nullptr, start);
    re_cfree(re);
}

}  // namespace
