// Generated patterns and names, checked against two independent references:
// the C library's POSIX extended expressions on the syntax both dialects
// share, and this engine's own plain backtracking without remembered failures.
#include <gtest/gtest.h>
#include <regex.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "regex/regexp.h"
#include "regex/regexp_memory.h"

namespace {

class Generator {
   public:
    // shared: only the syntax that POSIX extended expressions read the same way.
    Generator(unsigned seed, bool shared) : rng_(seed), shared_(shared) {}

    std::string pattern() { return expression(2, true); }

    std::string text() {
        std::string t;
        int len = pick(0, 9);
        const char* alphabet = shared_ ? "abc" : "abc _.1A";
        int n = static_cast<int>(strlen(alphabet));
        for (int i = 0; i < len; i++) t += alphabet[pick(0, n - 1)];
        return t;
    }

   private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }

    std::string expression(int depth, bool top = false) {
        std::string s = branch(depth, top);
        while (chance(25)) s += "|" + branch(depth, top);
        return s;
    }

    // The C library mistakes ^ and $ inside repeated groups ((^.)+c matches
    // "bbc" there), so in shared syntax they stand only around top-level
    // alternatives.
    std::string branch(int depth, bool top) {
        bool anchors = top || !shared_;
        std::string s;
        if (anchors && chance(15)) s += "^";
        int pieces = pick(1, 4);
        for (int i = 0; i < pieces; i++) s += piece(depth);
        if (anchors && chance(15)) s += "$";
        return s;
    }

    std::string piece(int depth) {
        std::string s = atom(depth);
        if (chance(35)) s += "*+?"[pick(0, 2)];
        return s;
    }

    std::string atom(int depth) {
        int kind = pick(0, shared_ ? 9 : 12);
        if (kind <= 4) return std::string(1, "abc"[pick(0, 2)]);
        if (kind == 5) return ".";
        if (kind <= 7) return bracket();
        if (kind <= 9) return depth > 0 ? "(" + expression(depth - 1) + ")" : "a";
        if (kind == 10) return std::string("\\") + "dDwWsSnNaA"[pick(0, 9)];
        if (kind == 11) return chance(50) ? "\\<" : "\\>";
        return "\\.";
    }

    std::string bracket() {
        std::string s = "[";
        if (chance(30)) s += "^";
        int items = pick(1, 3);
        for (int i = 0; i < items; i++) {
            char a = "abc"[pick(0, 2)];
            s += a;
            if (chance(30)) {
                s += "-";
                s += static_cast<char>(pick(a, 'c'));
            }
        }
        return s + "]";
    }

    std::mt19937 rng_;
    bool shared_;
};

TEST(RegexpDiff, AgreesWithPosixExtendedOnSharedSyntax) {
    Generator gen(20261222, true);
    int compared = 0, matched = 0, refused = 0;
    for (int p = 0; p < 3000; p++) {
        std::string pattern = gen.pattern();
        regex_t posix;
        ASSERT_EQ(0, regcomp(&posix, pattern.c_str(), REG_EXTENDED)) << pattern;
        tag_regexp* re = nullptr;
        testing::internal::CaptureStderr();
        int code = re_comp_w(&re, pattern.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        if (code != 0) {
            // Only a repeated operand that can match empty, e.g. (a?)*, is
            // refused here and read by POSIX.
            EXPECT_EQ(RE_ERR_REPEAT, code) << pattern;
            EXPECT_EQ("REGEXP ERROR: *+ operand could be empty\n", err) << pattern;
            refused++;
            regfree(&posix);
            continue;
        }
        for (int t = 0; t < 6; t++) {
            std::string text = gen.text();
            regmatch_t pm[1];
            int posix_found = regexec(&posix, text.c_str(), 1, pm, 0) == 0;
            regmatch m[1];
            int found = re_exec_w(re, text.c_str(), 1, m);
            ASSERT_EQ(posix_found, found) << "pattern '" << pattern << "' text '" << text << "'";
            // Both take the leftmost position where some match begins.
            if (found == 1) {
                EXPECT_EQ(pm[0].rm_so, m[0].start_offset)
                    << "pattern '" << pattern << "' text '" << text << "'";
                matched++;
            }
            compared++;
        }
        re_cfree(re);
        regfree(&posix);
    }
    printf("%d pairs compared, %d matched, %d patterns refused\n", compared, matched, refused);
    EXPECT_GT(compared, 15000);
    EXPECT_GT(matched, compared / 10);
    EXPECT_LT(refused, 300);
}

// Remembering failed (node, position) pairs must not change any result or
// offset of the plain backtracking order.
TEST(RegexpDiff, RememberedFailuresGiveThePlainBacktrackingResults) {
    Generator gen(4242, false);
    int compared = 0, skipped = 0;
    long pruned = 0;
    for (int p = 0; p < 3000; p++) {
        std::string pattern = gen.pattern();
        tag_regexp* re = nullptr;
        testing::internal::CaptureStderr();
        int code = re_comp_w(&re, pattern.c_str());
        testing::internal::GetCapturedStderr();
        if (code != 0) continue;
        std::vector<regmatch> plain(re->nsubexp), remembered(re->nsubexp);
        for (int t = 0; t < 6; t++) {
            std::string text = gen.text() + gen.text();
            ReExecOptions slow;
            slow.remember_failures = false;
            slow.max_calls = 200000;
            testing::internal::CaptureStderr();
            int r_plain = re_exec_w_options(re, text.c_str(), re->nsubexp, plain.data(), &slow);
            testing::internal::GetCapturedStderr();
            if (r_plain == RE_ERR_BUDGET) {
                skipped++;
                continue;
            }
            ReExecOptions fast;
            fast.remember_after = 0;  // from the very first call
            int r = re_exec_w_options(re, text.c_str(), re->nsubexp, remembered.data(), &fast);
            std::string where = "pattern '" + pattern + "' text '" + text + "'";
            ASSERT_EQ(r_plain, r) << where;
            EXPECT_LE(fast.calls, slow.calls) << where;
            pruned += slow.calls - fast.calls;
            if (r == 1) {
                for (int i = 0; i < re->nsubexp; i++) {
                    EXPECT_EQ(plain[i].start_offset, remembered[i].start_offset)
                        << where << " " << i;
                    EXPECT_EQ(plain[i].end_offset, remembered[i].end_offset) << where << " " << i;
                }
            }
            // With the whole match alone wanted, groups are no steps of
            // their own; the match is the same.
            regmatch whole[1];
            ASSERT_EQ(r_plain, re_exec_w(re, text.c_str(), 1, whole)) << where;
            EXPECT_EQ(plain[0].start_offset, whole[0].start_offset) << where;
            EXPECT_EQ(plain[0].end_offset, whole[0].end_offset) << where;
            compared++;
        }
        re_cfree(re);
    }
    printf("%d pairs compared, %d over budget, %ld calls saved\n", compared, skipped, pruned);
    EXPECT_GT(compared, 10000);
    EXPECT_LT(skipped, compared / 100);
    EXPECT_GT(pruned, 0);  // the set did take effect
}

// The compiler's further hints only skip texts and start positions where no
// match can be: with and without them, every result and offset is the same.
TEST(RegexpDiff, SearchHintsChangeNoResult) {
    Generator gen(777, false);
    int compared = 0, matched = 0;
    long saved = 0;
    for (int p = 0; p < 4000; p++) {
        std::string pattern = gen.pattern();
        tag_regexp* re = nullptr;
        testing::internal::CaptureStderr();
        int code = re_comp_w(&re, pattern.c_str());
        testing::internal::GetCapturedStderr();
        if (code != 0) continue;
        std::vector<regmatch> plain(re->nsubexp), hinted(re->nsubexp);
        for (int t = 0; t < 8; t++) {
            std::string text = gen.text() + gen.text();
            ReExecOptions off;
            off.use_hints = false;
            int r_plain = re_exec_w_options(re, text.c_str(), re->nsubexp, plain.data(), &off);
            ReExecOptions on;
            int r = re_exec_w_options(re, text.c_str(), re->nsubexp, hinted.data(), &on);
            std::string where = "pattern '" + pattern + "' text '" + text + "'";
            ASSERT_EQ(r_plain, r) << where;
            saved += off.calls - on.calls;
            for (int i = 0; i < re->nsubexp; i++) {
                EXPECT_EQ(plain[i].start_offset, hinted[i].start_offset) << where << " " << i;
                EXPECT_EQ(plain[i].end_offset, hinted[i].end_offset) << where << " " << i;
            }
            compared++;
            matched += r == 1;
        }
        re_cfree(re);
    }
    printf("%d pairs compared, %d matched, %ld calls saved\n", compared, matched, saved);
    EXPECT_GT(compared, 20000);
    EXPECT_GT(matched, compared / 10);
    EXPECT_GT(saved, 0);  // the hints did take effect
}

}  // namespace
