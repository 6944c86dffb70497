#include "runtime/resolve_filename.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

static const char SOFT_LINK_TAG[] = "<soft_link>";

static bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static void strip_spaces(char* s) {
    char* p = s;
    while (is_xml_space(*p)) p++;
    memmove(s, p, strlen(p) + 1);
    size_t n = strlen(s);
    while (n > 0 && is_xml_space(s[n - 1])) s[--n] = 0;
}

// Replaces the five named entities and decimal character references in place.
static void unescape_entities(char* s) {
    static const struct {
        const char* text;
        char c;
    } named[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    char* in = s;
    char* out = s;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool done = false;
        for (const auto& e : named) {
            size_t n = strlen(e.text);
            if (!strncmp(in, e.text, n)) {
                *out++ = e.c;
                in += n;
                done = true;
                break;
            }
        }
        if (done) continue;
        if (in[1] == '#') {
            *out++ = static_cast<char>(atoi(in + 2) & 0xff);
            char* semi = strchr(in, ';');
            if (semi) {
                in = semi + 1;
            } else {
                in += 2;
                while (*in >= '0' && *in <= '9') in++;
            }
            continue;
        }
        *out++ = *in++;
    }
    *out = 0;
}

// The value of the <soft_link> element on line, cut to len-1 characters, or
// false when there is none.
static bool soft_link_value(const char* line, char* out, int len) {
    const char* p = strstr(line, SOFT_LINK_TAG);
    if (!p) return false;
    p = strchr(p, '>');
    if (!p) return false;
    p++;
    const char* end = strchr(p, '<');
    if (!end) return false;
    size_t n = static_cast<size_t>(end - p);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(out, p, n);
    out[n] = 0;
    strip_spaces(out);
    unescape_entities(out);
    return true;
}

// The first line of logical if it is a readable regular-looking file and not a
// symbolic link; false otherwise.
static bool read_first_line(const char* logical, char* line, int size) {
    if (is_symlink(logical)) return false;
    FILE* f = zelta_fopen(logical, "r");
    if (!f) return false;
    bool got = fgets(line, size, f) != nullptr;
    fclose(f);
    return got;
}

int zelta_resolve_filename(const char* logical, char* physical, int len) {
    if (!logical) return ERR_NULL;
    if (!physical || len <= 0) return 0;
    strncpy(physical, logical, len - 1);
    physical[len - 1] = 0;
    char line[512];
    if (!read_first_line(logical, line, sizeof line)) return 0;
    // The value is cut to the caller's buffer before it is stripped and
    // unescaped, as it would be when read straight into that buffer.
    char value[512];
    int cut = len < static_cast<int>(sizeof value) ? len : static_cast<int>(sizeof value);
    if (soft_link_value(line, value, cut)) strcpy(physical, value);
    return 0;
}

int zelta_resolve_filename_s(const char* logical, std::string& physical) {
    if (!logical) return ERR_NULL;
    physical = logical;
    char line[512];
    if (!read_first_line(logical, line, sizeof line)) return 0;
    char value[1024];
    if (soft_link_value(line, value, sizeof value)) physical = value;
    return 0;
}
