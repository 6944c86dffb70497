// Fuzz target: a pattern and a text, separated by the first NUL byte of the
// input. Checks that compiling and searching never misbehave, that offsets
// stay inside the text, and that remembered failures give the same result
// and offsets as plain backtracking without the further search hints.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "regex/regexp.h"
#include "regex/regexp_memory.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void check_offsets(const std::vector<regmatch>& m, int len) {
    check(m[0].start_offset >= 0 && m[0].start_offset <= m[0].end_offset && m[0].end_offset <= len);
    for (const regmatch& g : m) {
        if (g.start_offset == -1 || g.end_offset == -1) {
            check(g.start_offset == -1 && g.end_offset == -1);
        } else {
            check(g.start_offset >= 0 && g.start_offset <= g.end_offset && g.end_offset <= len);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t cut = input.find('\0');
    std::string pattern = input.substr(0, cut);
    std::string text = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    text = text.c_str();  // up to a second NUL, if any

    tag_regexp* re = reinterpret_cast<tag_regexp*>(0x1);
    int code = re_comp_w(&re, pattern.c_str());
    if (code != 0) {
        check(code < 0 && re == reinterpret_cast<tag_regexp*>(0x1));
        return 0;
    }
    check(static_cast<unsigned char>(re->program[0]) == RE_MAGIC);
    check(re->nsubexp >= 1 && re->nsubexp <= RE_MAX_GROUPS + 1);
    if (re->must_have != nullptr) {
        check(static_cast<int>(strlen(re->must_have)) == re->must_len && re->must_len > 0);
    }

    int len = static_cast<int>(text.size());
    std::vector<regmatch> fast(re->nsubexp + 1);
    int r = re_exec_w(re, text.c_str(), static_cast<int>(fast.size()), fast.data());
    check(r == 0 || r == 1 || r == RE_ERR_TOO_DEEP || r == RE_ERR_NO_SPACE || r == RE_ERR_BUDGET);
    if (r == 1) check_offsets(fast, len);

    if (r == 0 || r == 1) {
        std::vector<regmatch> plain(fast.size());
        ReExecOptions options;
        options.remember_failures = false;
        options.use_hints = false;  // the further hints must change nothing either
        options.max_calls = 20000;
        int rp = re_exec_w_options(re, text.c_str(), static_cast<int>(plain.size()), plain.data(),
                                   &options);
        if (rp == 0 || rp == 1) {
            check(rp == r);
            if (r == 1) {
                for (size_t i = 0; i < fast.size(); i++) {
                    check(fast[i].start_offset == plain[i].start_offset &&
                          fast[i].end_offset == plain[i].end_offset);
                }
            }
        }
    }
    re_cfree(re);
    return 0;
}
