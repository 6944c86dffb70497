/*
 * Turns a byte stream into tags, text runs and CDATA sections, and matches single elements against
 * names the caller expects. Bytes pass from the stream into get_aux, which hands them to scan_tag
 * or copy_until_tag according to the first non-blank byte. get_tag and get_item leave the result
 * in item_buf, and the parse_* members compare that buffer with a name before they read the value
 * and the end tag, so a start tag has to be read first. The free functions work on text in memory,
 * except that dup_element reads a FILE directly.
 */
#include "lib/parse.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/util.h"

namespace {

// The six ASCII whitespace characters, independent of the locale.
bool is_ws(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Longest element name whose end tag "/name" fits a 256-byte buffer.
constexpr size_t MAX_NAME = 254;
constexpr int SCRATCH = 256;
constexpr int STRING_SCRATCH = 262144;

// Builds "/name" into end (256 bytes); false when name is too long.
bool make_end_tag(const char* name, char* end) {
    size_t n = strlen(name);
    // The slash, 254 characters and the terminator fill the 256 bytes exactly: 1 + 254 + 1.
    if (n > MAX_NAME) return false;
    end[0] = '/';
    memcpy(end + 1, name, n + 1);
    return true;
}

// item is "name/" (from <name/> or <name />).
bool is_empty_element(const char* item, const char* name) {
    size_t n = strlen(name);
    // A match over n characters proves that item reaches index n, and a '/' there proves that
    // index n + 1 exists, so neither test reads past the terminator. For the name "max", "max/"
    // passes while "maximum/" fails at index 3.
    return strncmp(item, name, n) == 0 && item[n] == '/' && item[n + 1] == 0;
}

}  // namespace

// ---------------------------------------------------------------- text

void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

void strip_whitespace(char* s) {
    size_t lead = 0;
    while (s[lead] && is_ws((unsigned char)s[lead])) lead++;
    // Moves the rest of the text down over the blanks; source and destination overlap, which
    // strcpy does not allow. A text of blanks alone becomes empty here, since the scan stops at
    // the terminator.
    if (lead) strcpy_overlap(s, s + lead);
    size_t n = strlen(s);
    while (n > 0 && is_ws((unsigned char)s[n - 1])) s[--n] = 0;
}

void strip_whitespace(std::string& s) {
    size_t lead = 0;
    while (lead < s.size() && is_ws((unsigned char)s[lead])) lead++;
    s.erase(0, lead);
    while (!s.empty() && is_ws((unsigned char)s.back())) s.pop_back();
}

std::string xml_escape(const std::string& text, bool quote) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                if (quote) {
                    out += "&quot;";
                } else {
                    out += c;
                }
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

// One pass with a read and a write pointer over the same buffer. Each replacement is shorter than
// its reference, so out never overtakes in, and written characters are not looked at again:
// "&amp;lt;" ends as "&lt;", not as "<".
void xml_unescape(char* s) {
    static const struct {
        const char* text;
        size_t len;
        char c;
    } entities[] = {
        {"&lt;", 4, '<'},    {"&gt;", 4, '>'},  {"&quot;", 6, '"'},
        {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
    };
    char* in = s;
    char* out = s;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool done = false;
        for (const auto& e : entities) {
            if (strncmp(in, e.text, e.len) == 0) {
                *out++ = e.c;
                in += e.len;
                done = true;
                break;
            }
        }
        if (done) continue;
        if (in[1] == '#') {
            // The number as atoi reads it (leading whitespace, a sign,
            // digits), kept to its low 8 bits; computed without overflow.
            const char* p = in + 2;
            while (is_ws((unsigned char)*p)) p++;
            bool negative = false;
            if (*p == '+' || *p == '-') negative = (*p++ == '-');
            unsigned v = 0;
            while (*p >= '0' && *p <= '9') v = v * 10 + (unsigned)(*p++ - '0');
            if (negative) v = 0u - v;
            // A single byte is produced whatever the number: "&#65;" gives A, and so does
            // "&#321;", as 321 - 256 is 65.
            char byte = (char)(unsigned char)(v & 0xff);
            const char* semi = strchr(in + 2, ';');
            if (semi) {
                in = const_cast<char*>(semi) + 1;
            } else {
                in += 2;
                while (*in >= '0' && *in <= '9') in++;
            }
            if (byte == 0) {
                // A 0 byte ends the string.
                *out = 0;
                return;
            }
            *out++ = byte;
            continue;
        }
        *out++ = *in++;
    }
    *out = 0;
}

// ---------------------------------------------------------------- reader

XML_PARSER::XML_PARSER(MIOFILE* f) : item_is_tag(false), stream(f) {}

bool XML_PARSER::scan_nonws(int& c) {
    for (;;) {
        c = stream->_getc();
        if (c == EOF || c == 0) return true;
        if (!is_ws(c)) return false;
    }
}

int XML_PARSER::scan_comment() {
    // Only the tail can complete "-->", since it is tested after every byte;
    // the window still keeps a bounded run of the comment's last bytes.
    char window[34];
    // The opening "!--" is not in the window, so its dashes cannot serve as the start of "-->".
    int n = 0;
    for (;;) {
        int c = stream->_getc();
        if (c == EOF) return SCAN_END;
        window[n++] = (char)c;
        if (n >= 3 && window[n - 3] == '-' && window[n - 2] == '-' && window[n - 1] == '>') {
            return SCAN_COMMENT;
        }
        if (n == 33) {
            // Bytes 16 to 32 move to the front, 17 in all, and writing goes on at index 17. At
            // least the last two bytes must survive a shift, or a "-->" that straddles it would be
            // missed.
            memmove(window, window + 16, 17);
            n = 17;
        }
    }
}

int XML_PARSER::scan_cdata(char* buf, int len) {
    int n = 0;
    for (;;) {
        int c = stream->_getc();
        if (c == EOF) {
            if (len > 0) buf[n] = 0;
            return SCAN_END;
        }
        if (n < len - 1) {
            buf[n++] = (char)c;
            // The first "]]>" can only end at the '>' just stored.
            if (c == '>' && n >= 3 && buf[n - 3] == ']' && buf[n - 2] == ']') {
                // Cuts the stored "]]>" off again: for "ab]]>" n is 5 and the terminator goes to
                // index 2.
                buf[n - 3] = 0;
                return SCAN_CDATA;
            }
        }
    }
}

// Splits a tag at its first whitespace: before it everything goes to buf, after it only slashes
// do, and the rest goes to attr_buf. <a b="1" /> thus gives "a/" and the attribute text b="1"
// followed by a blank, so the name tests can treat <a/> and <a /> alike.
int XML_PARSER::scan_tag(char* buf, int len, char* attr_buf, int attr_len) {
    bool have_attr = attr_buf && attr_len > 0;
    int n = 0, na = 0, count = 0;
    bool seen_ws = false;
    if (len < 1) return SCAN_OVERFLOW;
    for (;;) {
        int c = stream->_getc();
        if (c == EOF || c == 0) {
            buf[n] = 0;
            if (have_attr) attr_buf[na] = 0;
            return SCAN_END;
        }
        if (c == '>') {
            buf[n] = 0;
            if (have_attr) attr_buf[na] = 0;
            return SCAN_TAG;
        }
        count++;
        if (is_ws(c)) {
            // The first whitespace only separates the name from the attributes and is dropped;
            // later ones belong to the attribute text. A full attr_buf drops further characters
            // without failing the tag.
            if (seen_ws && have_attr && na < attr_len - 1) attr_buf[na++] = (char)c;
            seen_ws = true;
        } else if (c == '/' || !seen_ws) {
            if (n >= len - 1) {
                buf[n] = 0;
                if (have_attr) attr_buf[na] = 0;
                return SCAN_OVERFLOW;
            }
            buf[n++] = (char)c;
        } else if (have_attr && na < attr_len - 1) {
            attr_buf[na++] = (char)c;
        }
        // count includes whitespace and n does not, so both being 3 means the tag's first three
        // bytes were stored without a gap; "<! --" does not open a comment.
        if (count == 3 && n == 3 && memcmp(buf, "!--", 3) == 0) {
            buf[0] = 0;
            if (have_attr) attr_buf[0] = 0;
            return scan_comment();
        }
        if (count == 8 && n == 8 && memcmp(buf, "![CDATA[", 8) == 0) {
            if (have_attr) attr_buf[0] = 0;
            // n can only reach 8 when len is at least 9, so the shortened length is still 1 or
            // more.
            return scan_cdata(buf, len - 8);
        }
    }
}

int XML_PARSER::copy_until_tag(char* buf, int len) {
    int n = 0;
    for (;;) {
        int c = stream->_getc();
        // Text counts only when a '<' follows; a run cut short by the end of input is reported as
        // SCAN_END.
        if (c == EOF || c == 0) {
            buf[n] = 0;
            return SCAN_END;
        }
        if (c == '<') {
            stream->_ungetc(c);
            buf[n] = 0;
            return SCAN_TEXT;
        }
        if (n >= len - 1) {
            buf[n] = 0;
            return SCAN_OVERFLOW;
        }
        buf[n++] = (char)c;
    }
}

int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    // The attribute text of a text item, or of no item, is empty rather
    // than whatever the caller's buffer held.
    if (attr_buf && attr_len > 0) attr_buf[0] = 0;
    if (len < 1) return SCAN_OVERFLOW;
    for (;;) {
        int c;
        if (scan_nonws(c)) {
            buf[0] = 0;
            return SCAN_END;
        }
        if (c == '<') {
            int r = scan_tag(buf, len, attr_buf, attr_len);
            if (r == SCAN_COMMENT) continue;
            if (r == SCAN_TAG || r == SCAN_CDATA) strip_whitespace(buf);
            return r;
        }
        if (len < 2) {
            buf[0] = 0;
            return SCAN_OVERFLOW;
        }
        buf[0] = (char)c;
        int r = copy_until_tag(buf + 1, len - 1);
        if (r == SCAN_TEXT) strip_whitespace(buf);
        return r;
    }
}

bool XML_PARSER::get(char* buf, int len, bool& got_tag, char* attr_buf, int attr_len) {
    int r = get_aux(buf, len, attr_buf, attr_len);
    if (r == SCAN_END || r == SCAN_OVERFLOW) return true;
    got_tag = (r == SCAN_TAG);
    return false;
}

bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
    int r = get_aux(item_buf, XML_ITEM_BUF_SIZE, attr_buf, attr_len);
    if (r == SCAN_END || r == SCAN_OVERFLOW) return true;
    item_is_tag = (r == SCAN_TAG);
    if (strlen(item_buf) > (size_t)XML_ITEM_KEEP) item_buf[XML_ITEM_KEEP] = 0;
    return false;
}

bool XML_PARSER::get_item(char* attr_buf, int attr_len) {
    int r = get_aux(item_buf, XML_ITEM_BUF_SIZE, attr_buf, attr_len);
    if (r == SCAN_END) return true;
    item_is_tag = (r == SCAN_TAG);
    return false;
}

bool XML_PARSER::match_tag(const char* name) { return strcmp(item_buf, name) == 0; }

// Reads one item into buf (SCRATCH bytes); true when it is a tag. Sets
// item_is_tag, except at the end of input.
static bool read_tag(XML_PARSER& xp, char* buf) {
    int r = xp.get_aux(buf, SCRATCH);
    if (r == SCAN_END) return false;
    xp.item_is_tag = (r == SCAN_TAG);
    return xp.item_is_tag;
}

bool XML_PARSER::parse_start(const char* name) {
    char buf[SCRATCH];
    if (!read_tag(*this, buf)) return false;
    if (strstr(buf, "?xml") && !read_tag(*this, buf)) return false;
    return strcmp(buf, name) == 0;
}

// Reads the item after an element's content; true when it is the end tag.
static bool read_end_tag(XML_PARSER& xp, const char* end_tag) {
    char buf[SCRATCH];
    return read_tag(xp, buf) && strcmp(buf, end_tag) == 0;
}

// Writes straight into buf, so a false result after the name has matched can leave buf changed;
// the numeric members and parse_string store only on success.
bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (len < 1) return false;
    if (is_empty_element(item_buf, name)) {
        buf[0] = 0;
        return true;
    }
    if (strcmp(item_buf, name) != 0) return false;
    char end_tag[SCRATCH];
    if (!make_end_tag(name, end_tag)) return false;
    int r = get_aux(buf, len);
    if (r == SCAN_END) return false;
    if (r == SCAN_TAG) {
        item_is_tag = true;
        if (strcmp(buf, end_tag) != 0) return false;
        buf[0] = 0;
        return true;
    }
    if (!read_end_tag(*this, end_tag)) return false;
    // CDATA content is literal, so "&amp;" stays five characters there and becomes '&' in plain
    // text.
    if (r != SCAN_CDATA) xml_unescape(buf);
    return true;
}

bool XML_PARSER::parse_string(const char* name, std::string& s) {
    // Only a matching element is worth the large scratch buffer.
    if (!is_empty_element(item_buf, name) && strcmp(item_buf, name) != 0) return false;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[STRING_SCRATCH]);
    if (!buf) return false;
    if (!parse_str(name, buf.get(), STRING_SCRATCH)) return false;
    s = buf.get();
    return true;
}

namespace {

// The shared shape of the numeric parse_* operations. convert() turns the
// value text into T, returning false when the text is not a whole number
// of the type.
template <typename T, typename Convert>
bool parse_number(XML_PARSER& xp, const char* name, T& x, Convert convert) {
    if (strcmp(xp.item_buf, name) != 0) return false;
    char end_tag[SCRATCH];
    if (!make_end_tag(name, end_tag)) return false;
    char buf[SCRATCH];
    int r = xp.get_aux(buf, sizeof buf);
    if (r == SCAN_END) return false;
    if (r == SCAN_TAG) {
        xp.item_is_tag = true;
        if (strcmp(buf, end_tag) != 0) return false;
        x = T(0);
        return true;
    }
    xp.item_is_tag = false;
    T value;
    // Leaves with the text consumed and the end tag still in the stream. item_buf keeps the start
    // tag, so a caller can pass it to skip_unexpected, which then stops at that end tag.
    if (!convert(buf, value)) return false;
    if (!read_end_tag(xp, end_tag)) return false;
    // x changes only after text and end tag have both been accepted, so a caller may preset it
    // with a default.
    x = value;
    return true;
}

}  // namespace

bool XML_PARSER::parse_int(const char* name, int& x) {
    return parse_number(*this, name, x, [](const char* text, int& v) {
        char* end;
        // strtol sets errno on overflow but does not clear it on success; an old ERANGE would
        // refuse a good number.
        errno = 0;
        // Base 0 lets the prefix choose: "12" is 12, "0x10" is 16 and "010" is 8.
        long l = strtol(text, &end, 0);
        // long is wider than int here: a value outside int is a range error too.
        if (errno == ERANGE || l < INT_MIN || l > INT_MAX) return false;
        // end == text means there was no number at all; a nonzero *end means something follows it,
        // as in "12abc".
        if (end == text || *end) return false;
        v = (int)l;
        return true;
    });
}

bool XML_PARSER::parse_double(const char* name, double& x) {
    return parse_number(*this, name, x, [](const char* text, double& v) {
        char* end;
        errno = 0;
        double d = strtod_c(text, &end);
        if (errno == ERANGE) return false;
        if (end == text || *end) return false;
        v = d;
        return true;
    });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& x) {
    return parse_number(*this, name, x, [](const char* text, unsigned long long& v) {
        char* end;
        errno = 0;
        unsigned long long u = strtoull(text, &end, 0);
        if (errno == ERANGE) return false;
        if (end == text || *end) return false;
        v = u;
        return true;
    });
}

bool XML_PARSER::parse_bool(const char* name, bool& b) {
    if (is_empty_element(item_buf, name)) {
        b = true;
        return true;
    }
    if (strcmp(item_buf, name) != 0) return false;
    char end_tag[SCRATCH];
    if (!make_end_tag(name, end_tag)) return false;
    char buf[SCRATCH];
    int r = get_aux(buf, sizeof buf);
    if (r == SCAN_END) return false;
    if (r == SCAN_TAG) {
        item_is_tag = true;
        return false;
    }
    item_is_tag = false;
    char* end;
    // No range test: strtol answers an overflow with LONG_MAX or LONG_MIN, both nonzero, so the
    // flag becomes true.
    long v = strtol(buf, &end, 0);
    if (end == buf || *end) return false;
    if (!read_end_tag(*this, end_tag)) return false;
    b = (v != 0);
    return true;
}

// Items are read into a local buffer and item_buf is not overwritten while skipping, so tag may
// point into it.
void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose) zelta_log_plain("Unrecognized XML in %s: %s", where, tag);
    if (strchr(tag, '/')) return;

    // Iterative form of "skip each nested start tag's own element": a stack
    // of the end tags still awaited. Nesting deeper than the stack is
    // followed by counting (a start tag opens a level, an end tag closes
    // one), so hostile input costs neither stack nor heap.
    constexpr int MAX_DEPTH = 32;
    // Each entry has room for a slash, up to 255 characters of a tag read into buf, and the
    // terminator: 257 bytes.
    char ends[MAX_DEPTH][SCRATCH + 1];
    int named = 1;     // levels whose end tag is in ends[]
    long unnamed = 0;  // levels beyond MAX_DEPTH
    snprintf(ends[0], sizeof ends[0], "/%s", tag);

    for (;;) {
        char buf[SCRATCH];
        int r = get_aux(buf, sizeof buf);
        if (r == SCAN_END) return;
        item_is_tag = (r == SCAN_TAG);
        bool outermost = (named == 1 && unnamed == 0);
        if (verbose && outermost) {
            // The skipped text may be a credential of the file (an element
            // with a damaged start tag): text shows only its length.
            if (item_is_tag) {
                zelta_log_plain("Skipping: %s", buf);
            } else {
                zelta_log_plain("Skipping: [%zu characters not shown]", strlen(buf));
            }
        }
        if (!item_is_tag) continue;
        if (unnamed > 0) {
            if (buf[0] == '/') {
                // Names are no longer compared at this depth: an end tag closes one level whatever
                // it is called, and the named entries wait until the count is back at 0.
                unnamed--;
            } else if (!strchr(buf, '/')) {
                unnamed++;
            }
            continue;
        }
        // Trace for a skipped "a" holding <b>x</b>: ends starts as "/a", b adds "/b", the end tag
        // "/b" removes it again, and the following "/a" brings named to 0 and ends the skip.
        if (strcmp(buf, ends[named - 1]) == 0) {
            if (--named == 0) return;
            continue;
        }
        if (strchr(buf, '/')) continue;  // self-closing, or a stray end tag
        if (named < MAX_DEPTH) {
            snprintf(ends[named], sizeof ends[named], "/%s", buf);
            named++;
        } else {
            unnamed++;
        }
    }
}

// ---------------------------------------------------------------- tag helpers

bool parse_str(const char* buf, const char* tag, char* out, int len) {
    if (len < 1) return false;
    const char* p = strstr(buf, tag);
    if (!p) return false;
    p = strchr(p, '>');
    if (!p) return false;
    p++;
    const char* q = strchr(p, '<');
    if (!q) return false;
    size_t n = (size_t)(q - p);
    // The cut counts raw characters and comes before trimming and unescaping: with len 4, " abc"
    // is cut to " ab" and yields "ab".
    if (n > (size_t)len - 1) n = (size_t)len - 1;
    memcpy(out, p, n);
    out[n] = 0;
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

bool parse_str(const char* buf, const char* tag, std::string& out) {
    char value[1024];
    if (!parse_str(buf, tag, value, sizeof value)) return false;
    out = value;
    return true;
}

bool parse_bool(const char* buf, const char* name, bool& b) {
    if (!strstr(buf, name)) return false;
    // The longest pattern adds four characters to the name, so 251 + 4 + 1 fills the 256 bytes.
    if (strlen(name) > 251) return false;
    char pattern[SCRATCH];
    snprintf(pattern, sizeof pattern, "<%s/>", name);
    if (strstr(buf, pattern)) {
        b = true;
        return true;
    }
    snprintf(pattern, sizeof pattern, "<%s />", name);
    if (strstr(buf, pattern)) {
        b = true;
        return true;
    }
    snprintf(pattern, sizeof pattern, "<%s>", name);
    const char* p = strstr(buf, pattern);
    if (!p) return false;
    p += strlen(pattern);
    char* end;
    errno = 0;
    long v = strtol(p, &end, 0);
    // What follows the digits is not tested, because an end tag normally stands there: "1</x>"
    // stops at '<'. An out-of-range number is refused here, whereas XML_PARSER::parse_bool takes
    // it as true.
    if (end == p || errno == ERANGE) return false;
    b = (v != 0);
    return true;
}

void parse_attr(const char* attr_text, const char* name, char* out, int len) {
    if (len < 1) return;
    out[0] = 0;
    const char* p = strstr(attr_text, name);
    if (!p) return;
    p = strchr(p, '"');
    if (!p) return;
    p++;
    const char* q = strchr(p, '"');
    if (!q) return;
    size_t n = (size_t)(q - p);
    if (n > (size_t)len - 1) n = (size_t)len - 1;
    memcpy(out, p, n);
    out[n] = 0;
}

int strcatdup(char*& p, const char* s) {
    size_t old_len = p ? strlen(p) : 0;
    size_t add = strlen(s);
    // realloc acts as malloc for a null p. The block may move, so s must not point into the old
    // string.
    char* grown = (char*)realloc(p, old_len + add + 1);
    if (!grown) {
        // A failed realloc leaves the old block allocated, so it is freed here; callers can return
        // at once without a leak.
        free(p);
        p = nullptr;
        return ERR_MALLOC;
    }
    memcpy(grown + old_len, s, add + 1);
    p = grown;
    return 0;
}

int dup_element(FILE* in, const char* name, char** out) {
    // 251 characters plus "</", ">" and a newline make 255, the most a 256-byte buffer can hold.
    if (strlen(name) > 251) return ERR_INVALID_PARAM;
    char start_line[SCRATCH], end_tag[SCRATCH], end_line[SCRATCH];
    if (snprintf(start_line, sizeof start_line, "<%s>\n", name) >= SCRATCH ||
        snprintf(end_tag, sizeof end_tag, "</%s>", name) >= SCRATCH ||
        snprintf(end_line, sizeof end_line, "</%s>\n", name) >= SCRATCH) {
        return ERR_INVALID_PARAM;
    }
    char* text = nullptr;
    if (strcatdup(text, start_line)) return ERR_MALLOC;
    char piece[SCRATCH];
    for (;;) {
        if (!fgets(piece, sizeof piece, in)) {
            free(text);
            return ERR_XML_PARSE;
        }
        if (strstr(piece, end_tag)) {
            // No free on this path or the one below: strcatdup has already released text.
            if (strcatdup(text, end_line)) return ERR_MALLOC;
            *out = text;
            return 0;
        }
        if (strcatdup(text, piece)) return ERR_MALLOC;
    }
}

// Words are not copied: argv points into line, whose separators and closing quotes are overwritten
// with 0, so line must outlive the use of argv.
int parse_command_line(char* line, char** argv, int max_args, int* dropped) {
    enum { BETWEEN, SINGLE, DOUBLE, UNQUOTED } state = BETWEEN;
    int n = 0, extra = 0;
    if (max_args < 0) max_args = 0;
    for (char* p = line; *p; p++) {
        char* start = nullptr;
        switch (state) {
            case BETWEEN:
                if (is_ws((unsigned char)*p)) break;
                if (*p == '\'') {
                    // The word starts behind the quote. Quotes count only at the start of a word:
                    // a"b c" gives the two words a"b and c".
                    start = p + 1;
                    state = SINGLE;
                } else if (*p == '"') {
                    start = p + 1;
                    state = DOUBLE;
                } else {
                    start = p;
                    state = UNQUOTED;
                }
                break;
            case SINGLE:
                if (*p == '\'') {
                    *p = 0;
                    // A closing quote ends the word without needing a blank after it, so 'a'b is
                    // two words and '' is one empty word.
                    state = BETWEEN;
                }
                break;
            case DOUBLE:
                if (*p == '"') {
                    *p = 0;
                    state = BETWEEN;
                }
                break;
            case UNQUOTED:
                if (is_ws((unsigned char)*p)) {
                    *p = 0;
                    state = BETWEEN;
                }
                break;
        }
        if (start) {
            // Words beyond the limit are still cut and counted. With max_args 2, the line a 'b c'
            // d stores a and b c, and extra becomes 1.
            if (n < max_args) {
                argv[n++] = start;
            } else {
                extra++;
            }
        }
    }
    argv[n] = nullptr;
    if (dropped) *dropped = extra;
    return n;
}
