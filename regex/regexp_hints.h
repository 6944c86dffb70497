// The further search hints of a compiled pattern (the fields of tag_regexp
// after must_len): derived once from the program when it is compiled, and
// checked against a text before the matcher runs. Each hint is a necessary
// condition of a match, so a search that checks them gives the same results
// as one that does not.
#ifndef ZELTA_REGEX_REGEXP_HINTS_H
#define ZELTA_REGEX_REGEXP_HINTS_H

#include <cstddef>
#include <cstring>

#include "regex/regexp.h"

namespace regexp_hints {

// Fills in the further hints of re, whose program of program_size bytes is
// complete and whose own hints (first_char, anchored) are set. When
// its scratch memory cannot be had, the byte hints stay at "anywhere".
void set_further_hints(tag_regexp* re, size_t program_size);

// The first place of text holding literal (len > 0 bytes), or null. File
// names are short: a scan for the first byte and a comparison of the rest
// beat a general substring search there.
inline const char* find_literal(const char* text, const char* literal, size_t len) {
    for (const char* s = strchr(text, *literal); s != nullptr; s = strchr(s + 1, *literal)) {
        if (strncmp(s + 1, literal + 1, len - 1) == 0) return s;
    }
    return nullptr;
}

// What the further hints alone tell of a text: 0 when it holds no match, 1
// when they find the match (written to entry 0 of matches, if any), and
// RE_SEARCH when the matcher must search, from *start on.
constexpr int RE_SEARCH = 2;
int check_hints(const tag_regexp* re, const char* text, regmatch* matches, const char** start);

}  // namespace regexp_hints

#endif
