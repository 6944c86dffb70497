// The pull XML reader (XML_PARSER), the text functions it depends on, and
// the free tag helpers for tagged text that is already in memory.
//
// XML_PARSER hands its caller one item at a time (a tag or a run of text),
// skips comments and returns CDATA sections as text. Each parse_* member
// recognises one element by name right after get_tag has read its start
// tag; when the element is not theirs they return false without reading.
// The reader works only on fixed buffers, builds no tree, keeps no global
// state, and writes nothing except in skip_unexpected. A parser and its
// stream are used by one thread at a time and do not own the FILE.
//
// The free functions keep no state and may be called from any thread on
// buffers the caller owns. Whitespace everywhere here is the six ASCII
// characters space, \t, \n, \v, \f, \r; bytes 0x80..0xFF never are.
#ifndef ZELTA_LIB_PARSE_H
#define ZELTA_LIB_PARSE_H

#include <cstdio>
#include <string>

#include "lib/miofile.h"

// Item codes of XML_PARSER::get_aux.
constexpr int SCAN_COMMENT = 1;   // a comment was skipped (never returned by get_aux)
constexpr int SCAN_END = 2;       // end of input (end of file or a byte 0)
constexpr int SCAN_CDATA = 3;     // a CDATA section; its content is in the buffer
constexpr int SCAN_TAG = 4;       // a tag; its text is in the buffer
constexpr int SCAN_TEXT = 5;      // a run of text; it is in the buffer
constexpr int SCAN_OVERFLOW = 6;  // the tag or text did not fit the buffer

constexpr int XML_ITEM_BUF_SIZE = 4096;  // size of XML_PARSER::item_buf
constexpr int XML_ITEM_KEEP = 246;       // get_tag cuts an item to this many characters

struct XML_PARSER {
    char item_buf[XML_ITEM_BUF_SIZE];  // last item read by get_tag; always terminated
    bool item_is_tag;                  // the last item read was a tag (not text or CDATA)
    MIOFILE* stream;                   // not owned

    // Stores f; nothing is read. item_buf is not filled: read an item first.
    explicit XML_PARSER(MIOFILE* f);

    // Reads the next item into item_buf and sets item_is_tag. Tag text is
    // the name plus every '/' of the tag; the other characters after the
    // first whitespace go, raw, to attr_buf when one is given (at most
    // attr_len - 1 characters). An item longer than 246 characters is cut
    // to 246. Returns true when there is no item: at end of input and when
    // the item does not fit the 4096-byte buffer.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);

    // The lighter step of the record readers: one item straight into
    // item_buf, not cut to 246 characters; an item too long for the buffer
    // counts as text. Returns true only at end of input.
    bool get_item(char* attr_buf = nullptr, int attr_len = 0);

    // True when item_buf equals name exactly.
    bool match_tag(const char* name);

    // Reads the document's first tag, skipping one <?xml ...?> prolog and
    // any comments; true when it is name. item_buf is not changed.
    bool parse_start(const char* name);

    // Element name with text content into buf (trimmed; entity references
    // replaced unless the content is a CDATA section). <name/> gives "".
    bool parse_str(const char* name, char* buf, int len);
    // The same into a string (value up to 262143 characters).
    bool parse_string(const char* name, std::string& s);
    // Element name with a number (base 0 for the integers; the whole text
    // must convert, in range). <name></name> stores 0; <name/> is refused.
    bool parse_int(const char* name, int& x);
    bool parse_double(const char* name, double& x);
    bool parse_ulonglong(const char* name, unsigned long long& x);
    // Element name as a flag: <name/> is true; otherwise an integer text,
    // nonzero is true. <name></name> and words such as "true" are refused.
    bool parse_bool(const char* name, bool& b);

    // Skips the element whose start tag text `tag` was just read (usually
    // item_buf), nested elements included. Nothing to skip when tag holds a
    // '/'. With verbose, writes "Unrecognized XML in %s: %s\n" (where, tag)
    // and "Skipping: %s\n" for each item of the outermost level to stderr.
    void skip_unexpected(const char* tag, bool verbose, const char* where);

    // One item into buf: true on SCAN_END or SCAN_OVERFLOW; otherwise
    // got_tag = (the item is a tag).
    bool get(char* buf, int len, bool& got_tag, char* attr_buf = nullptr, int attr_len = 0);

    // The low-level read of one item; returns a SCAN_ code (never
    // SCAN_COMMENT). On SCAN_OVERFLOW buf holds the first len - 1
    // characters and the next one has been consumed and dropped.
    int get_aux(char* buf, int len, char* attr_buf = nullptr, int attr_len = 0);

    // Internal scanning steps of get_aux.
    bool scan_nonws(int& c);  // true at end of input; else c is the first non-whitespace byte
    int scan_tag(char* buf, int len, char* attr_buf, int attr_len);
    int scan_comment();
    int scan_cdata(char* buf, int len);
    int copy_until_tag(char* buf, int len);
};

// Removes leading and trailing whitespace in place.
void strip_whitespace(char* s);
void strip_whitespace(std::string& s);

// Replaces &lt; &gt; &quot; &apos; &amp; and &#N; in place, once, left to
// right. Unknown references are kept. The result is never longer.
void xml_unescape(char* s);

// The text with & < > written as &amp; &lt; &gt;, and " as &quot; when
// quote is set (for an attribute value between double quotes): a text to
// place in an element or an attribute.
std::string xml_escape(const std::string& text, bool quote);

// Copies src to dst one byte at a time from the front, terminator included:
// the copy to use when dst lies before src in the same buffer.
void strcpy_overlap(char* dst, const char* src);

// ---- Tag helpers for text already in memory ----

// The text of the first element whose start tag (with brackets, such as
// "<soft_link>") occurs in buf: from after that tag's '>' up to the next
// '<', cut to len - 1 characters, trimmed and unescaped. False (out
// unchanged) when the tag is absent or no '<' follows the value.
bool parse_str(const char* buf, const char* tag, char* out, int len);
// The same through a 1024-byte buffer; out is assigned only on true.
bool parse_str(const char* buf, const char* tag, std::string& out);

// The flag name (bare name, at most 251 characters) found by search:
// <name/> or <name /> sets b true; <name>N... sets b to N != 0 (strtol,
// base 0). False (b unchanged) when absent or no number follows <name>.
bool parse_bool(const char* buf, const char* name, bool& b);

// The value of attribute name from raw attribute text (as get_tag collects
// it): the characters between the first two double quotes after the first
// occurrence of name, at most len - 1. out is "" when there is none.
void parse_attr(const char* attr_text, const char* name, char* out, int len);

// Copies element name verbatim from in, whose start tag has just been read,
// into a malloc'ed string that *out receives (the caller frees it): the line
// "<name>\n", the following pieces of text, and "</name>\n" in place of the
// piece holding the end tag. Returns 0, ERR_XML_PARSE at end of file before
// the end tag, ERR_MALLOC when memory runs out, ERR_INVALID_PARAM for a
// name over 251 characters; *out is set only on 0.
int dup_element(FILE* in, const char* name, char** out);

// Grows the malloc'ed string p (null counts as "") and appends s. Returns 0,
// or ERR_MALLOC, in which case the old string is freed and p is null.
int strcatdup(char*& p, const char* s);

// Splits line in place into words (single or double quotes group words; no
// escape character) and stores them in argv[0..], followed by a null entry.
// At most max_args words are stored: argv must have room for max_args + 1
// entries. Returns the number of words stored; the number of further words
// that did not fit goes to *dropped when it is given.
int parse_command_line(char* line, char** argv, int max_args, int* dropped = nullptr);

#endif
