#include "regex/regexp.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "regex/regexp_memory.h"

namespace {

// A compiled pattern released at the end of the test.
struct Compiled {
    tag_regexp* re = nullptr;
    int code = 0;
    explicit Compiled(const std::string& pattern) : code(re_comp_w(&re, pattern.c_str())) {}
    ~Compiled() { re_cfree(re); }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

struct Case {
    const char* pattern;
    const char* text;
    int result;
    int start, end;  // entry 0 when result is 1
};

// The behaviours a user of the dialect relies on, one row each.
const Case kCases[] = {
    {"\\.txt$", "out.txt", 1, 3, 7},
    {"\\.txt$", "out.txt.bak", 0, 0, 0},
    {"txt", "atxtb", 1, 1, 4},  // not anchored
    {"abc*", "ab", 1, 0, 2},    // * takes the c alone
    {"abc*", "abccc", 1, 0, 5},
    {"x{2}", "x{2}", 1, 0, 4},  // braces are ordinary
    {"x{2}", "xx", 0, 0, 0},
    {"a^b", "a^b", 0, 0, 0},
    {"a^b", "ab", 0, 0, 0},
    {"a]b}", "a]b}", 1, 0, 4},
    {"[]a]", "]", 1, 0, 1},
    {"[]a]", "b", 0, 0, 0},
    {"[a-]", "-", 1, 0, 1},
    {"[-a]", "-", 1, 0, 1},
    {"[^]a]", "]ab", 1, 2, 3},
    {"[^-]", "-x", 1, 1, 2},
    {"[a-c-e]", "d", 1, 0, 1},  // second range from c
    {"[a\\]", "\\", 1, 0, 1},   // backslash is a plain member
    {"[.]", "a", 0, 0, 0},
    {"[\x80-\xff]", "ab\xe9", 1, 2, 3},  // unsigned byte ranges
    {"\\d+", "file12", 1, 4, 6},
    {"\\D", "1a", 1, 1, 2},
    {"\\n", "a.b", 1, 1, 2},  // punctuation, not a line feed
    {"\\n", "a\nb", 0, 0, 0},
    {"\\t", "t", 1, 0, 1},
    {"\\t", "\t", 0, 0, 0},
    {"\\.", "ab", 0, 0, 0},
    {"a\\*", "a*", 1, 0, 2},
    {"\\<b", "a b", 1, 2, 3},
    {"\\<b", "ab", 0, 0, 0},
    {"\\<a", "ab", 1, 0, 1},
    {"\\>", "abc", 1, 3, 3},  // at the end of any text
    {"\\>", "", 1, 0, 0},
    {"a\\>", "ab a", 1, 3, 4},
    {"(a\\<)?b", "ab", 1, 1, 2},  // a repeated group may end with \<
    {"(\\<)?b", "ab", 1, 1, 2},
    {"", "abc", 1, 0, 0},
    {"", "", 1, 0, 0},
    {"^$", "", 1, 0, 0},
    {"^$", "a", 0, 0, 0},
    {"a*", "", 1, 0, 0},
    {".", "", 0, 0, 0},
    {"\\W", "", 0, 0, 0},  // no class matches at the end
    {"a|b", "xbx", 1, 1, 2},
    {"ab|a", "ab", 1, 0, 2},  // left alternative first
    {"a|ab", "ab", 1, 0, 1},
    {"a|", "b", 1, 0, 0},
    {"x*y", "xxxz", 0, 0, 0},
    {"x*xy", "xxxy", 1, 0, 4},  // the count backs off for the literal
    {"a+a", "a", 0, 0, 0},
    {"(ab)*c", "ababc", 1, 0, 5},
    {"(ab)+$", "abab", 1, 0, 4},
    {"(a|b)?c", "c", 1, 0, 1},
    {"^(a|b)*$", "abba", 1, 0, 4},
    {"^(a|b)*$", "abca", 0, 0, 0},
    {"[0-9]+\\.out$", "run_12.out", 1, 4, 10},
    {"^log", "log1", 1, 0, 3},
    {"^log", "catalog", 0, 0, 0},
    {"^a\\.b$", "a.b", 1, 0, 3},  // patterns that are one literal
    {"^a\\.b$", "a.bb", 0, 0, 0},
    {"^a\\.b$", "aa.b", 0, 0, 0},
    {"a\\.b$", "a.ba.b", 1, 3, 6},
    {"a\\.b", "aa.ba.b", 1, 1, 4},
    {"^a\\.b", "a.bc", 1, 0, 3},
    // longer than a hint holds: the hints keep a part of it
    {"abcdefghijklmnopqrstuvwxyz0123456789ABCD$", "xabcdefghijklmnopqrstuvwxyz0123456789ABCD", 1, 1,
     41},
    {"abcdefghijklmnopqrstuvwxyz0123456789ABCD$", "Xbcdefghijklmnopqrstuvwxyz0123456789ABCD", 0, 0,
     0},
    {"^abcdefghijklmnopqrstuvwxyz0123456789ABCD", "abcdefghijklmnopqrstuvwxyz0123456789ABCDx", 1, 0,
     40},
    {"^abcdefghijklmnopqrstuvwxyz0123456789ABCD", "abcdefghijklmnopqrstuvwxyz01234X", 0, 0, 0},
    {".*", "abc", 1, 0, 3},
    {"a.c",
     "a\xff"
     "c",
     1, 0, 3},
};

TEST(Regexp, MatchesTheDialectsEdgeCases) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("pattern '") + c.pattern + "' text '" + c.text + "'");
        Compiled p(c.pattern);
        ASSERT_EQ(0, p.code);
        regmatch m[1] = {{-7, -7}};
        ASSERT_EQ(c.result, re_exec_w(p.re, c.text, 1, m));
        if (c.result == 1) {
            EXPECT_EQ(c.start, m[0].start_offset);
            EXPECT_EQ(c.end, m[0].end_offset);
        }
        EXPECT_EQ(c.result, re_exec_w(p.re, c.text, 0, nullptr));  // no entries wanted
    }
}

struct GroupCase {
    const char* pattern;
    const char* text;
    std::vector<regmatch> want;  // entries 0 .. n-1
};

TEST(Regexp, RecordsGroupsInBacktrackingOrder) {
    const GroupCase cases[] = {
        // a group inside a repetition reports its last iteration
        {"(a)+", "aaa", {{0, 3}, {2, 3}}},
        {"(a|b)*c", "abc", {{0, 3}, {1, 2}}},
        // leftmost alternative first, not the longest match
        {"(a|ab)(c|bcd)(d*)", "abcd", {{0, 4}, {0, 1}, {1, 4}, {4, 4}}},
        // a group that took no part, and entries past the last group
        {"(a)|b", "b", {{0, 1}, {-1, -1}, {-1, -1}}},
        {"x(y)?z", "xz", {{0, 2}, {-1, -1}}},
        {"(a(b)?)+", "aba", {{0, 3}, {2, 3}, {1, 2}}},
        {"((a)|(b))+", "ab", {{0, 2}, {1, 2}, {0, 1}, {1, 2}}},
        {"()", "x", {{0, 0}, {0, 0}}},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(std::string("pattern '") + c.pattern + "' text '" + c.text + "'");
        Compiled p(c.pattern);
        ASSERT_EQ(0, p.code);
        std::vector<regmatch> m(c.want.size(), regmatch{-7, -7});
        ASSERT_EQ(1, re_exec_w(p.re, c.text, static_cast<int>(m.size()), m.data()));
        for (size_t i = 0; i < m.size(); i++) {
            EXPECT_EQ(c.want[i].start_offset, m[i].start_offset) << "entry " << i;
            EXPECT_EQ(c.want[i].end_offset, m[i].end_offset) << "entry " << i;
        }
    }
}

TEST(Regexp, GroupsTenAndAboveAreRecordedLikeTheOthers) {
    Compiled p("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)");
    ASSERT_EQ(0, p.code);
    EXPECT_EQ(13, p.re->nsubexp);
    regmatch m[14];
    ASSERT_EQ(1, re_exec_w(p.re, "xabcdefghijkl", 14, m));
    for (int g = 1; g <= 12; g++) {
        EXPECT_EQ(g, m[g].start_offset) << "group " << g;
        EXPECT_EQ(g + 1, m[g].end_offset) << "group " << g;
    }
    EXPECT_EQ(-1, m[13].start_offset);

    // Fewer entries than groups: the others are left alone.
    regmatch few[3] = {{-7, -7}, {-7, -7}, {-7, -7}};
    ASSERT_EQ(1, re_exec_w(p.re, "abcdefghijkl", 2, few));
    EXPECT_EQ(0, few[1].start_offset);
    EXPECT_EQ(-7, few[2].start_offset);
}

TEST(Regexp, HundredsOfGroupsUpToTheLimit) {
    Compiled most(repeat("(a)", RE_MAX_GROUPS));
    ASSERT_EQ(0, most.code);
    std::vector<regmatch> m(RE_MAX_GROUPS + 1);
    ASSERT_EQ(1, re_exec_w(most.re, repeat("a", RE_MAX_GROUPS).c_str(), static_cast<int>(m.size()),
                           m.data()));
    EXPECT_EQ(RE_MAX_GROUPS - 1, m[RE_MAX_GROUPS].start_offset);
    EXPECT_EQ(RE_MAX_GROUPS, m[RE_MAX_GROUPS].end_offset);
}

struct ErrorCase {
    std::string pattern;
    int code;
    const char* message;
};

TEST(Regexp, RefusesBadPatternsWithCodeAndMessage) {
    const ErrorCase cases[] = {
        {"(ab", -4, "unterminated ()"},
        {"((a)", -4, "unterminated ()"},
        {"ab)", -4, "unmatched ()"},
        {"[z-a]", -5, "invalid [] range"},
        {"[ab", -6, "unmatched []"},
        {"[", -6, "unmatched []"},
        {"[]", -6, "unmatched []"},
        {"*a", -7, "?+* follows nothing"},
        {"a|+", -7, "?+* follows nothing"},
        {"(*)", -7, "?+* follows nothing"},
        {"a**", -7, "nested *?+"},
        {"a+?", -7, "nested *?+"},
        {"(a?)*", -7, "*+ operand could be empty"},
        {"(a|)+", -7, "*+ operand could be empty"},
        {"^*", -7, "*+ operand could be empty"},
        {"()+", -7, "*+ operand could be empty"},
        {"(\\<?)*", -7, "*+ operand could be empty"},
        {"a\\", -8, "trailing \\"},
        {repeat("(a)", RE_MAX_GROUPS + 1), -99, "Too many ()"},
        {std::string(40000, 'a'), -2, "regexp too big"},
        {repeat("[\x01-\xff]", 130), -2, "regexp too big"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE("pattern '" + c.pattern.substr(0, 40) + "'");
        tag_regexp* re = reinterpret_cast<tag_regexp*>(0x1);  // must stay unchanged
        testing::internal::CaptureStderr();
        int code = re_comp_w(&re, c.pattern.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(std::string("REGEXP ERROR: ") + c.message + "\n", err);
        EXPECT_EQ(reinterpret_cast<tag_regexp*>(0x1), re);
    }
}

TEST(Regexp, RefusesBadArgumentsAndDamagedPrograms) {
    struct Run {
        int code;
        std::string err;
    };
    auto capture = [](auto f) {
        testing::internal::CaptureStderr();
        int code = f();
        return Run{code, testing::internal::GetCapturedStderr()};
    };
    tag_regexp* re = nullptr;
    Run r = capture([&] { return re_comp_w(nullptr, "a"); });
    EXPECT_EQ(-1, r.code);
    EXPECT_EQ("REGEXP ERROR: Invalid out regexp pointer\n", r.err);
    r = capture([&] { return re_comp_w(&re, nullptr); });
    EXPECT_EQ(-1, r.code);
    EXPECT_EQ("REGEXP ERROR: Invalid expression\n", r.err);
    EXPECT_EQ(nullptr, re);

    Compiled p(".b");
    ASSERT_EQ(0, p.code);
    r = capture([&] { return re_exec_w(nullptr, "x", 0, nullptr); });
    EXPECT_EQ(-1, r.code);
    EXPECT_EQ("REGEXP ERROR: NULL argument to regexec\n", r.err);
    r = capture([&] { return re_exec_w(p.re, nullptr, 0, nullptr); });
    EXPECT_EQ(-1, r.code);

    // Program of ".b": magic, BRANCH at 1, ANY at 4, LITERAL at 7, END.
    unsigned char* prog = reinterpret_cast<unsigned char*>(p.re->program);
    ASSERT_EQ(RE_ANY, prog[4]);
    prog[0] = 0;
    r = capture([&] { return re_exec_w(p.re, "xb", 0, nullptr); });
    EXPECT_EQ(-1, r.code);
    EXPECT_EQ("REGEXP ERROR: corrupted regexp\n", r.err);
    prog[0] = RE_MAGIC;
    prog[4] = 17;
    r = capture([&] { return re_exec_w(p.re, "xb", 0, nullptr); });
    EXPECT_EQ(-99, r.code);
    EXPECT_EQ("REGEXP ERROR: regexp corruption\n", r.err);
    prog[4] = RE_ANY;
    prog[5] = prog[6] = 0;  // ANY loses its next node
    r = capture([&] { return re_exec_w(p.re, "xb", 0, nullptr); });
    EXPECT_EQ(-99, r.code);
    EXPECT_EQ("REGEXP ERROR: corrupted pointers\n", r.err);
}

TEST(Regexp, ProgramLayoutAndSearchHints) {
    // ab*c: a literal "a", then b* as RE_STAR around a one-character literal.
    Compiled p("ab*c");
    ASSERT_EQ(0, p.code);
    // clang-format off
    const unsigned char want[] = {
        RE_MAGIC,
        RE_BRANCH, 0, 21,                         // at 1, next: END at 22
        RE_LITERAL, 0, 5, 'a', 0,                 // at 4
        RE_STAR, 0, 8, RE_LITERAL, 0, 0, 'b', 0,  // at 9
        RE_LITERAL, 0, 5, 'c', 0,                 // at 17
        RE_END, 0, 0,                             // at 22
    };
    // clang-format on
    EXPECT_EQ(0, memcmp(want, p.re->program, sizeof want));
    EXPECT_EQ(1, p.re->nsubexp);
    EXPECT_EQ('a', p.re->first_char);
    EXPECT_EQ(0, p.re->anchored);
    EXPECT_EQ(nullptr, p.re->must_have);

    struct Hint {
        const char* pattern;
        char first_char;
        char anchored;
        const char* must_have;
    };
    const Hint hints[] = {
        {"^out", 0, 1, nullptr},      {"x*abc", 0, 0, "abc"},
        {"a*bcd*ef", 0, 0, "ef"},                                // equal lengths: the later one
        {"(ab)+cd", 0, 0, "cd"},      {"ab|cd", 0, 0, nullptr},  // several alternatives: no hints
        {"\\.txt$", '.', 0, nullptr},
    };
    for (const Hint& h : hints) {
        SCOPED_TRACE(h.pattern);
        Compiled q(h.pattern);
        ASSERT_EQ(0, q.code);
        EXPECT_EQ(h.first_char, q.re->first_char);
        EXPECT_EQ(h.anchored, q.re->anchored);
        if (h.must_have == nullptr) {
            EXPECT_EQ(nullptr, q.re->must_have);
        } else {
            ASSERT_NE(nullptr, q.re->must_have);
            EXPECT_STREQ(h.must_have, q.re->must_have);
            EXPECT_EQ(static_cast<int>(strlen(h.must_have)), q.re->must_len);
        }
    }
}

// What the compiler derives beside its three basic hints; a search that uses
// them gives the same results (the differential test shows that), these
// cases that they rule out what they should.
TEST(Regexp, FurtherSearchHints) {
    struct Hints {
        const char* pattern;
        const char* start_chars;  // nullptr: no start byte ruled out
        const char* lead;
        const char* need;
        const char* suffix;
        const char* end_bytes;  // nullptr: no end filter
    };
    const Hints cases[] = {
        {"(out|result)_[0-9]*\\.(txt|dat)$", "or", nullptr, ".", nullptr, "t"},
        {"[.](zip|gz)$", ".", nullptr, nullptr, nullptr, "pz"},
        {"^(log|out|err)[0-9]*\\.txt$", "", nullptr, nullptr, ".txt", "t"},
        {"^result_[0-9]+\\.dat$", "", "result_", nullptr, ".dat", "t"},
        {"checkpoint", "c", "checkpoint", nullptr, nullptr, nullptr},
        {"a|\\d", "0123456789a", nullptr, nullptr, nullptr, nullptr},  // a table, not a list
        {"(\\.)?x", ".x", nullptr, "x", nullptr, nullptr},
        {"b*c|$", "bc", nullptr, nullptr, nullptr, nullptr},    // "$" lets a match start at the end
        {"(a|b*)$", "ab", nullptr, nullptr, nullptr, nullptr},  // may match empty at the end
        {"x[a-c]*$", "x", "x", nullptr, nullptr, "abcx"},
        {"a*", nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    auto bytes_of = [](const unsigned char* set) {
        std::string s;
        for (int b = 1; b < 256; b++) {
            if ((set[b >> 3] >> (b & 7)) & 1) s += static_cast<char>(b);
        }
        return s;
    };
    auto text = [](const char* p) {
        return std::string(p == nullptr || *p == '\0' ? "(none)" : p);
    };
    for (const Hints& h : cases) {
        SCOPED_TRACE(h.pattern);
        Compiled p(h.pattern);
        ASSERT_EQ(0, p.code);
        const tag_regexp& re = *p.re;
        EXPECT_EQ(h.start_chars == nullptr, re.start_anywhere != 0);
        if (h.start_chars != nullptr) {
            EXPECT_EQ(h.start_chars, bytes_of(re.start_bytes));
            EXPECT_STREQ(strlen(h.start_chars) <= 4 ? h.start_chars : "", re.start_chars);
        }
        EXPECT_EQ(text(h.lead), text(re.lead));
        EXPECT_EQ(text(h.need), text(re.need));
        EXPECT_EQ(text(h.suffix), text(re.suffix));
        EXPECT_EQ(h.end_bytes != nullptr, re.end_filter != 0);
        if (h.end_bytes != nullptr && re.end_filter) {
            EXPECT_EQ(h.end_bytes, bytes_of(re.end_bytes));
        }
    }
}

// Each class letter against the C library's classification in the "C"
// locale; bytes from 0x80 are in no class, so every negated class takes them.
TEST(Regexp, ClassesHaveFixedAsciiMembership) {
    struct Class {
        char letter;
        int (*member)(int);
    };
    const Class classes[] = {
        {'m', isalnum},
        {'a', isalpha},
        {'b', [](int c) { return static_cast<int>(c == ' ' || c == '\t'); }},
        {'c', iscntrl},
        {'d', isdigit},
        {'g', isgraph},
        {'l', islower},
        {'p', isprint},
        {'n', ispunct},
        {'s', isspace},
        {'u', isupper},
        {'x', isxdigit},
        {'w', [](int c) { return static_cast<int>(isalnum(c) || c == '_'); }},
    };
    for (const Class& k : classes) {
        Compiled plain(std::string("^\\") + k.letter + "$");
        Compiled negated(std::string("^\\") + static_cast<char>(toupper(k.letter)) + "$");
        ASSERT_EQ(0, plain.code);
        ASSERT_EQ(0, negated.code);
        for (int c = 1; c < 256; c++) {
            char text[2] = {static_cast<char>(c), 0};
            bool member = c < 0x80 && k.member(c) != 0;
            EXPECT_EQ(member ? 1 : 0, re_exec_w(plain.re, text, 0, nullptr))
                << "\\" << k.letter << " byte " << c;
            EXPECT_EQ(member ? 0 : 1, re_exec_w(negated.re, text, 0, nullptr))
                << "negated \\" << k.letter << " byte " << c;
        }
    }
}

// Plain backtracking needs about 2^n steps for these; remembered failures
// keep them polynomial. The call counts are the deterministic check, the
// clock a generous one that sanitizer builds also meet.
TEST(Regexp, NestedRepetitionsStayPolynomial) {
    const std::string as = repeat("a", 249);
    const Case cases[] = {
        {"^(a+)+$", nullptr, 0, 0, 0},    {"(a|aa)+b", nullptr, 0, 0, 0},
        {"(a|aa)+$", nullptr, 1, 0, 250}, {"^(a|a)*$", nullptr, 0, 0, 0},
        {"((a+)*)+b", nullptr, -7, 0, 0},
    };
    const std::string texts[] = {as + "!", "b" + as, as + "a", as + "!", as};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].pattern);
        tag_regexp* re = nullptr;
        testing::internal::CaptureStderr();
        int code = re_comp_w(&re, cases[i].pattern);
        testing::internal::GetCapturedStderr();
        if (cases[i].result < 0) {  // refused: as fast as any other refusal
            EXPECT_EQ(cases[i].result, code);
            continue;
        }
        ASSERT_EQ(0, code);
        ReExecOptions opt;
        regmatch m[2];
        auto t0 = std::chrono::steady_clock::now();
        int r = re_exec_w_options(re, texts[i].c_str(), 2, m, &opt);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        EXPECT_EQ(cases[i].result, r);
        if (r == 1) {
            EXPECT_EQ(cases[i].start, m[0].start_offset);
            EXPECT_EQ(cases[i].end, m[0].end_offset);
        }
        EXPECT_LT(opt.calls, 200000);
        EXPECT_LT(ms, 50.0);
        re_cfree(re);
    }
}

// A repeated operand that holds \< or \> compiles; an iteration through it
// that takes no character ends the repetition, so every search ends, with
// the result and the groups that the rest of the pattern gives. Each row runs
// with and without the failure memory and the hints, which must agree.
TEST(Regexp, RepeatedAssertionsEndWhenAnIterationTakesNothing) {
    const GroupCase cases[] = {
        {"(a|\\<)*b", "aab", {{0, 3}, {1, 2}}},
        {"(a|\\<)*b", "xb", {{1, 2}, {-1, -1}}},
        {"(a|\\<)*b", "b", {{0, 1}, {0, 0}}},  // \< before b: one empty iteration
        {"(\\<)*x", "yx", {{1, 2}, {-1, -1}}},
        {"(\\<|\\>)+$", "ab", {{2, 2}, {2, 2}}},
        {"^(\\>|a)+$", "aa", {{0, 2}, {2, 2}}},
        {"\\<*a", "ba", {{1, 2}}},
        {"\\>+", "ab", {{2, 2}}},
        {"a\\<?b", "ab", {{0, 2}}},
        {"^(\\<a|b|-)*$", "ab-a", {{0, 4}, {3, 4}}},
        {"((\\<)(a)?)*c", " c", {{1, 2}, {1, 1}, {1, 1}, {-1, -1}}},  // the empty one
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(std::string("pattern '") + c.pattern + "' text '" + c.text + "'");
        Compiled p(c.pattern);
        ASSERT_EQ(0, p.code);
        for (int variant = 0; variant < 3; variant++) {
            ReExecOptions opt;
            opt.remember_failures = variant != 1;
            opt.use_hints = variant != 2;
            opt.remember_after = 0;
            std::vector<regmatch> m(c.want.size(), regmatch{-7, -7});
            ASSERT_EQ(1,
                      re_exec_w_options(p.re, c.text, static_cast<int>(m.size()), m.data(), &opt))
                << "variant " << variant;
            for (size_t i = 0; i < m.size(); i++) {
                EXPECT_EQ(c.want[i].start_offset, m[i].start_offset) << "entry " << i;
                EXPECT_EQ(c.want[i].end_offset, m[i].end_offset) << "entry " << i;
            }
        }
    }
    // No match at all: every position tried, every search ends.
    Compiled none("(a|\\<)*z");
    ASSERT_EQ(0, none.code);
    EXPECT_EQ(0, re_exec_w(none.re, repeat("a", 255).c_str(), 0, nullptr));
    // Nested repetitions of such operands are not remembered: the budget
    // ends a search that would backtrack for exponential time.
    Compiled nested("^((a|\\<a)+)+b");
    ASSERT_EQ(0, nested.code);
    testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    int r = re_exec_w(nested.re, repeat("a", 60).c_str(), 0, nullptr);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r == 0 || r == RE_ERR_BUDGET) << r;
    if (r == RE_ERR_BUDGET) {
        EXPECT_EQ("REGEXP ERROR: regexp search budget used up\n", err);
    }
    EXPECT_LT(ms, 2000.0);
}

// The walk's pending steps live on the heap, so depth is no failure for any
// pattern on a file name: a group nested twelve deep inside a repetition
// needs about 6,400 of them on a 255-character name, the deepest pattern of
// 254 characters about 64,000.
TEST(Regexp, DeepPatternsOnLongNamesGiveTheirResult) {
    const std::string nested12 = "^((((((((((((.))))))))))))*\\.out$";
    const std::string deepest = repeat("(", 126) + "." + repeat(")", 126) + "*";
    const std::string deepest_anchored = "^" + repeat("(", 125) + "." + repeat(")", 125) + "*$";
    const std::string deepest_failing = repeat("(", 125) + "." + repeat(")", 125) + "*[b]";
    const std::string name = repeat("a", 255);
    struct Deep {
        std::string pattern, text;
        int result;
        int group, group_start, group_end;  // an innermost group's entry on a match
    };
    const Deep cases[] = {
        {nested12, repeat("a", 251) + ".out", 1, 12, 250, 251},
        {nested12, repeat("a", 251) + ".ouT", 0, 0, 0, 0},
        {deepest, name, 1, 126, 254, 255},
        {deepest_anchored, name, 1, 125, 254, 255},
        {deepest_failing, name, 0, 0, 0, 0},
    };
    for (const Deep& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 20) + "... on " + std::to_string(c.text.size()));
        ASSERT_LE(c.pattern.size(), 255u);  // the longest pattern job.xml may hold
        Compiled p(c.pattern);
        ASSERT_EQ(0, p.code);
        std::vector<regmatch> m(p.re->nsubexp, regmatch{-7, -7});
        ReExecOptions opt;
        opt.use_hints = false;  // the search itself, not a hint, must give the result
        testing::internal::CaptureStderr();
        int r = re_exec_w_options(p.re, c.text.c_str(), static_cast<int>(m.size()), m.data(), &opt);
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        ASSERT_EQ(c.result, r);
        EXPECT_EQ(c.result, re_exec_w(p.re, c.text.c_str(), 0, nullptr));
        if (r == 1) {
            EXPECT_EQ(0, m[0].start_offset);
            EXPECT_EQ(255, m[0].end_offset);
            EXPECT_EQ(c.group_start, m[c.group].start_offset);
            EXPECT_EQ(c.group_end, m[c.group].end_offset);
        }
        EXPECT_GT(opt.deepest, 6000);  // beyond what the C stack was trusted with
    }
}

// A text far longer than any file name still ends with an error, at the
// bound, rather than taking memory without limit.
TEST(Regexp, DepthBeyondTheBoundEndsWithAnError) {
    Compiled p("(a|b)*c");
    ASSERT_EQ(0, p.code);
    std::string long_text = repeat("ab", 150000) + "c";
    ReExecOptions opt;
    testing::internal::CaptureStderr();
    int r = re_exec_w_options(p.re, long_text.c_str(), 0, nullptr, &opt);
    EXPECT_EQ("REGEXP ERROR: regexp recursion too deep\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(RE_ERR_TOO_DEEP, r);
    EXPECT_EQ(RE_MAX_DEPTH, opt.deepest);

    // Single-character repetitions take no step per character at all.
    Compiled star("^a*b*c$");
    ASSERT_EQ(0, star.code);
    EXPECT_EQ(1, re_exec_w(star.re, (std::string(100000, 'a') + "c").c_str(), 0, nullptr));
}

// However few positions a search tries, none at all when a hint rules the
// text out, it leaves no entry of an earlier search behind.
TEST(Regexp, NoMatchLeavesEveryEntryUnset) {
    const Case cases[] = {
        {"x(a)", "bab", 0, 0, 0},              // the first character occurs nowhere
        {"a*bcd(e)", "bcxe", 0, 0, 0},         // the required literal is missing
        {"^(a)", "ba", 0, 0, 0},               // anchored, and the one try fails
        {"(a)b", "aaa", 0, 0, 0},              // every position tried
        {"(x|y)(z)", "abz", 0, 0, 0},          // no byte a match can start with
        {"[.](zip|gz)$", "a.tar", 0, 0, 0},    // the last byte rules the text out
        {"(a)\\.out$", "a.out.txt", 0, 0, 0},  // so does the final literal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        Compiled p(c.pattern);
        ASSERT_EQ(0, p.code);
        regmatch m[3] = {{-7, -7}, {-7, -7}, {-7, -7}};
        EXPECT_EQ(0, re_exec_w(p.re, c.text, 3, m));
        for (const regmatch& entry : m) {
            EXPECT_EQ(-1, entry.start_offset);
            EXPECT_EQ(-1, entry.end_offset);
        }
    }
}

}  // namespace
