// Helpers for the tests of the XML reader and the init data records: XML
// text as a FILE, a parser positioned after the first tag of a text, and
// standard error captured while a reader runs.
#ifndef ZELTA_TESTS_SUPPORT_RECORD_TEXT_H
#define ZELTA_TESTS_SUPPORT_RECORD_TEXT_H

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "lib/miofile.h"
#include "lib/parse.h"

namespace zt {

// A temporary file holding text, positioned at its start (closed by the caller).
inline FILE* file_with(const std::string& text) {
    FILE* f = tmpfile();
    if (!f) return nullptr;
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

// A parser over text that has read the text's first tag, as a record
// reader's caller has when it hands the parser on.
struct TextParser {
    FILE* f;
    MIOFILE mf;
    XML_PARSER xp;

    explicit TextParser(const std::string& text) : f(file_with(text)), xp(&mf) {
        mf.init_file(f);
        xp.get_tag();
    }
    ~TextParser() {
        if (f) fclose(f);
    }
    TextParser(const TextParser&) = delete;
    TextParser& operator=(const TextParser&) = delete;

    // The tag text of the next tag, or "" at end of input.
    std::string next_tag() {
        while (!xp.get_tag()) {
            if (xp.item_is_tag) return xp.item_buf;
        }
        return "";
    }
};

// Runs fn with standard error sent to a temporary file; returns what was written.
inline std::string capture_stderr(const std::function<void()>& fn) {
    fflush(stderr);
    FILE* cap = tmpfile();
    int saved = dup(2);
    dup2(fileno(cap), 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    rewind(cap);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, cap)) > 0) out.append(buf, n);
    fclose(cap);
    return out;
}

}  // namespace zt

#endif
