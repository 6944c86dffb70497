// The XML reader (items, tags and attributes, comments, CDATA, limits, the
// parse_* operations, skipping) and the free tag and text helpers.
#include "lib/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "record_text.h"

namespace {

// A parser over an in-memory document (a temporary file, so that any byte,
// 0 included, can be fed in).
struct Doc {
    // Owned by this object and closed in the destructor. A copy would close the same file twice,
    // and its parser would still point at the first object's mf, so a Doc is only used as a local
    // variable.
    FILE* f;
    MIOFILE mf;
    XML_PARSER xp;
    // The members are set up in declaration order: the file, then mf, then the parser holding mf's
    // address. mf gets its file in the body, before anything can be read.
    explicit Doc(const std::string& text) : f(zt::file_with(text)), xp(&mf) { mf.init_file(f); }
    ~Doc() { fclose(f); }
    // What get_tag reads next: "tag:..." / "text:..." / "none".
    std::string next() {
        // get_tag returns true when it could deliver no item, so true means the end here. An item
        // that is too long is reported as "none" as well.
        if (xp.get_tag()) return "none";
        return std::string(xp.item_is_tag ? "tag:" : "text:") + xp.item_buf;
    }
    // Everything left, as get_aux reads it.
    std::string items() {
        // Turns the rest of the document into one line such as "tag(a) text(x) tag(/a) END", so a
        // table can state a whole sequence as a single string. It goes below get_tag to get_aux,
        // whose codes tell CDATA from text and an overflow from the end.
        std::string out;
        char buf[XML_ITEM_BUF_SIZE];
        for (;;) {
            int r = xp.get_aux(buf, sizeof buf);
            // The separator is added before the code is known, so END and OVERFLOW are also set
            // apart from the item before them.
            if (!out.empty()) out += " ";
            switch (r) {
                case SCAN_END:
                    return out + "END";
                // Stops the listing at the first overflow, although the reader could go on from
                // there.
                case SCAN_OVERFLOW:
                    return out + "OVERFLOW";
                case SCAN_TAG:
                    out += "tag(" + std::string(buf) + ")";
                    break;
                case SCAN_TEXT:
                    out += "text(" + std::string(buf) + ")";
                    break;
                case SCAN_CDATA:
                    out += "cdata(" + std::string(buf) + ")";
                    break;
                default:
                    return out + "code " + std::to_string(r);
            }
        }
    }
};

struct ItemCase {
    // A std::string and not a char pointer, because some inputs contain 0 bytes. Those are built
    // with an explicit length, as otherwise the text would end at the first 0.
    std::string input;
    const char* items;
};

TEST(XmlReader, ItemsFromATable) {
    // Much longer than the 4095 characters an item may have, to show that the limit does not apply
    // to comments, which are dropped as they are read.
    const std::string long_comment = "<!--" + std::string(10000, 'c') + "-->";
    // Spaces around a text are removed, and a text that is only whitespace yields no item. An item
    // cut off by the end of the input is not reported: "<a" and "text" both give just END. A
    // comment splits the text around it into two items.
    const ItemCase cases[] = {
        {"", "END"},
        {" \t\r\n\v\f ", "END"},
        {"<task>", "tag(task) END"},
        {"</task>", "tag(/task) END"},
        {"<daemon/><daemon />", "tag(daemon/) tag(daemon/) END"},
        {"  some text \n <a>", "text(some text) tag(a) END"},
        {"<a>x</a>", "tag(a) text(x) tag(/a) END"},
        // Comments, wherever a tag may begin.
        {"abc<!-- x -->def<b>", "text(abc) text(def) tag(b) END"},
        {"<!-- a -- b -> c --><b>", "tag(b) END"},
        {"<!-->x--><b>", "tag(b) END"},  // "<!-->" does not close itself
        {long_comment + "<b>", "tag(b) END"},
        {"<!-- a --", "END"},
        {std::string("<!-- \0 --><b>", 14), "tag(b) END"},  // a 0 byte inside a comment
        // CDATA: raw, trimmed, may hold '>' and ']]'.
        {"<![CDATA[ a &lt; b ]]>", "cdata(a &lt; b) END"},
        {"<![CDATA[a>b]]c<d>]]><e>", "cdata(a>b]]c<d>) tag(e) END"},
        {"<![CDATA[never closed", "END"},
        // End of input inside an item, and a 0 byte outside comments.
        {"<a", "END"},
        {"text", "END"},
        {std::string("<a>x\0y</a>", 10), "tag(a) END"},
        {std::string("<a\0>", 4), "END"},
        // Bytes 0x80..0xFF are never whitespace.
        {"\xA0x\xA0<a>", "text(\xA0x\xA0) tag(a) END"},
        {"\xEF\xBB\xBF<a>", "text(\xEF\xBB\xBF) tag(a) END"},
    };
    for (const auto& c : cases) {
        // Each input gets its own parser and file, so nothing left unread by one case can reach
        // the next.
        Doc d(c.input);
        EXPECT_EQ(c.items, d.items()) << "input: " << c.input;
    }
}

TEST(XmlReader, TagTextAndAttributeText) {
    struct {
        const char* input;
        // The size of the attribute buffer with the terminator included. With 5, only "name" is
        // left of the attribute text. In the first row a single space ends the tag name, and the
        // second space stays at the front of the attribute text.
        int attr_len;
        const char* tag;
        const char* attr;
    } cases[] = {
        {"<venue  name=\"a/b\">", 256, "venue/", " name=\"ab\""},
        {"<venue name=\"home\">", 256, "venue", "name=\"home\""},
        {"<venue name=\"home\" x=\"1\"/>", 256, "venue/", "name=\"home\" x=\"1\""},
        {"<venue name=\"home\">", 5, "venue", "name"},  // cut without error
        {"<a>", 256, "a", ""},
    };
    for (const auto& c : cases) {
        Doc d(c.input);
        char attr[256];
        // Filled with a visible character, so a missing terminator or a buffer that was never
        // written would fail the comparison. For "<a>" the parser must actively store an empty
        // string.
        memset(attr, 'z', sizeof attr);
        // False means an item was read. The assertion stops the test here, since item_buf would
        // otherwise be stale.
        ASSERT_FALSE(d.xp.get_tag(attr, c.attr_len)) << c.input;
        EXPECT_TRUE(d.xp.item_is_tag);
        EXPECT_STREQ(c.tag, d.xp.item_buf) << c.input;
        EXPECT_STREQ(c.attr, attr) << c.input;
    }
    // Without an attribute buffer the attributes are simply dropped.
    Doc d("<venue name=\"a\"><b>");
    EXPECT_EQ("tag:venue", d.next());
    EXPECT_EQ("tag:b", d.next());
    // A text item leaves no stale attribute text behind.
    Doc t("<venue name=\"a\">text");
    char attr[64];
    ASSERT_FALSE(t.xp.get_tag(attr, sizeof attr));
    EXPECT_STREQ("name=\"a\"", attr);
    // The same buffer is passed again on purpose: it still holds name="a" and has to come back
    // empty for the text item.
    t.xp.get_tag(attr, sizeof attr);
    EXPECT_STREQ("", attr);
}

TEST(XmlReader, ItemLimits) {
    {
        // A name of 300 characters is cut to 246 in item_buf, yet the tag is read up to its '>',
        // so the next item is <b> and not a remainder of the name.
        Doc d("<" + std::string(300, 'n') + "><b>");
        ASSERT_FALSE(d.xp.get_tag());
        EXPECT_EQ(std::string(246, 'n'), d.xp.item_buf);
        EXPECT_EQ("tag:b", d.next());
    }
    {
        // 4095 characters are the longest text get_tag accepts, and item_buf still receives only
        // the first 246 of them.
        Doc d(std::string(4095, 't') + "<b>");
        ASSERT_FALSE(d.xp.get_tag());
        EXPECT_FALSE(d.xp.item_is_tag);
        EXPECT_EQ(246u, strlen(d.xp.item_buf));
    }
    {
        // Past 4095 characters get_tag fails instead of delivering a shortened text.
        Doc d(std::string(5000, 't') + "<b>");
        EXPECT_TRUE(d.xp.get_tag());
    }
    {
        // An over-long tag: the first 4095 characters, the next one dropped.
        Doc d("<" + std::string(4096, 'n') + "x><b>");
        char buf[XML_ITEM_BUF_SIZE];
        EXPECT_EQ(SCAN_OVERFLOW, d.xp.get_aux(buf, sizeof buf));
        EXPECT_EQ(4095u, strlen(buf));
        // Of the 4096 n characters 4095 were stored and one was dropped, so reading resumes at
        // "x>", which now looks like ordinary text.
        EXPECT_EQ("text(x>) tag(b) END", d.items());
    }
    {
        // The records' lighter step: overflow is text, nothing is cut.
        Doc d(std::string(5000, 't') + "<" + std::string(300, 'n') + ">");
        ASSERT_FALSE(d.xp.get_item());
        EXPECT_FALSE(d.xp.item_is_tag);
        EXPECT_EQ(4095u, strlen(d.xp.item_buf));
        ASSERT_FALSE(d.xp.get_item());  // the rest of the text
        ASSERT_FALSE(d.xp.get_item());
        EXPECT_TRUE(d.xp.item_is_tag);
        EXPECT_EQ(300u, strlen(d.xp.item_buf));
        // Nothing is left, and get_item signals that with true, as get_tag does.
        EXPECT_TRUE(d.xp.get_item());
    }
    {
        // CDATA into a destination of size n holds n - 12 characters.
        char buf[32];
        // With 32 bytes the limit is 32 - 12 = 20 characters, so this content just fits.
        Doc fits("<![CDATA[" + std::string(20, 'c') + "]]><b>");
        EXPECT_EQ(SCAN_CDATA, fits.xp.get_aux(buf, sizeof buf));
        EXPECT_EQ(std::string(20, 'c'), buf);
        // One character more than fits. The closing "]]>" is then not recognised and reading runs
        // to the end of the input, taking <b> with it.
        Doc big("<![CDATA[" + std::string(21, 'c') + "]]><b>");
        EXPECT_EQ(SCAN_END, big.xp.get_aux(buf, sizeof buf));  // swallows the rest
        // The content is incomplete, but it still has to be terminated inside the buffer.
        EXPECT_LT(strlen(buf), sizeof buf);
    }
}

TEST(XmlReader, ParseStart) {
    struct {
        std::string input;
        // An XML declaration and comments may come before the root tag. Any other tag, plain text
        // or a byte order mark in front of it makes the start fail.
        bool ok;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<job_desc>", true},
        {"<job_desc>", true},
        {"<!-- c --><job_desc>", true},
        {"<?xml version=\"1.0\"?><other>", false},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><job_desc>", false},
        {"", false},
        {"<?xml version=\"1.0\"?>", false},
        {"<?xml version=\"1.0\"?>text<job_desc>", false},
    };
    for (const auto& c : cases) {
        Doc d(c.input);
        // A marker in the parser's buffer: parse_start must leave item_buf as it was, whether it
        // succeeds or not.
        strcpy(d.xp.item_buf, "before");
        EXPECT_EQ(c.ok, d.xp.parse_start("job_desc")) << c.input;
        EXPECT_STREQ("before", d.xp.item_buf);
    }
}

// One parse_* operation applied to element "x" right after its start tag.
struct ParseCase {
    const char* xml;
    char op;  // s=parse_str 8=parse_str(len 8) S=parse_string i=int d=double u=ulonglong b=bool
    bool ok;
    const char* value;  // the output afterwards (numbers start as 77, bool as true)
    const char* next;   // what get_tag reads afterwards
};

// Runs the operation named by op and returns its output as text, so one table can cover strings,
// numbers and flags. The start tag must already have been read, because the operations look at the
// current item to decide whether the element is theirs.
std::string apply(XML_PARSER& xp, char op, bool& ok) {
    char buf[64] = "unset";
    std::string s = "unset";
    // 77 differs from the 0 that an empty element yields, so "set to zero" and "left alone" can be
    // told apart.
    int i = 77;
    double x = 77;
    unsigned long long u = 77;
    bool b = true;
    char text[64];
    switch (op) {
        case 's':
            ok = xp.parse_str("x", buf, sizeof buf);
            return buf;
        case '8':
            // Only 8 of the 64 bytes are announced, so text stored beyond the limit would show up
            // in the returned value instead of damaging memory.
            ok = xp.parse_str("x", buf, 8);
            return buf;
        case 'S':
            ok = xp.parse_string("x", s);
            return s;
        case 'i':
            ok = xp.parse_int("x", i);
            return std::to_string(i);
        case 'd':
            ok = xp.parse_double("x", x);
            snprintf(text, sizeof text, "%g", x);
            return text;
        case 'u':
            ok = xp.parse_ulonglong("x", u);
            return std::to_string(u);
        case 'b':
            ok = xp.parse_bool("x", b);
            return b ? "1" : "0";
    }
    // Reached only for a letter the switch does not know. ok is then unchanged, and the caller has
    // preset it to the wrong answer, so such a row fails.
    return "bad op";
}

// Each row checks the result, the output and how far the reader has moved. The last matters most
// after a refusal: "<x>12abc</x>" leaves the end tag to be read, while a wrong end tag is used up,
// so "<x>5</y><z>" continues at <z>.
TEST(XmlReader, ParseOperationsFromATable) {
    // With base 0 the prefix selects the number system: 0x1F is 31 and 017 is octal, 1 * 8 + 7 =
    // 15. A refused number leaves the output at 77, while a refused text may already have stored
    // its first part, as in "1234567". For unsigned values -1 wraps round to the largest one,
    // 18446744073709551615.
    const ParseCase cases[] = {
        // Text: trimmed and unescaped; CDATA: trimmed only.
        {"<x>  a &lt; b  </x>", 's', true, "a < b", "none"},
        {"<x><![CDATA[ a&lt;b ]]></x>", 's', true, "a&lt;b", "none"},
        {"<x>a&quo</x>", 's', true, "a&quo", "none"},
        {"<x>&#65;&#66;</x>", 's', true, "AB", "none"},
        {"<x>&nbsp;</x>", 's', true, "&nbsp;", "none"},
        {"<x/>", 's', true, "", "none"},
        {"<x />", 's', true, "", "none"},
        {"<x></x>", 's', true, "", "none"},
        // A destination of 8 bytes: 7 characters fit, 8 are cut, 9 are refused
        // with the end tag left for the caller.
        {"<x>1234567</x>", '8', true, "1234567", "none"},
        {"<x>12345678</x>", '8', true, "1234567", "none"},
        {"<x>123456789</x>", '8', false, "1234567", "tag:/x"},
        {"<x><y></x>", 's', false, "y", "tag:/x"},
        {"<x>a<!-- c -->b</x>", 's', false, "a", "tag:/x"},
        {"<x>a<![CDATA[b]]></x>", 's', false, "a", "tag:/x"},
        {"<x>abc</y>", 's', false, "abc", "none"},
        {"<x>abc", 's', false, "abc", "none"},
        {"<x>", 's', false, "", "none"},
        {"<y>abc</y>", 's', false, "unset", "text:abc"},  // not its element: reads nothing
        {"<x>a long value &amp; more</x>", 'S', true, "a long value & more", "none"},
        {"<x/>", 'S', true, "", "none"},
        {"<x>abc</y>", 'S', false, "unset", "none"},
        // Integers: base 0, the whole text, in range.
        {"<x>42</x>", 'i', true, "42", "none"},
        {"<x>0x1F</x>", 'i', true, "31", "none"},
        {"<x>017</x>", 'i', true, "15", "none"},
        {"<x> -3 </x>", 'i', true, "-3", "none"},
        {"<x></x>", 'i', true, "0", "none"},
        {"<x/>", 'i', false, "77", "none"},
        {"<x>12abc</x>", 'i', false, "77", "tag:/x"},
        {"<x>1 2</x>", 'i', false, "77", "tag:/x"},
        {"<x>yes</x>", 'i', false, "77", "tag:/x"},
        {"<x>2147483647</x>", 'i', true, "2147483647", "none"},
        {"<x>2147483648</x>", 'i', false, "77", "tag:/x"},
        {"<x>-2147483649</x>", 'i', false, "77", "tag:/x"},
        {"<x>99999999999999999999</x>", 'i', false, "77", "tag:/x"},
        {"<x>5</y><z>", 'i', false, "77", "tag:z"},
        {"<x>5<z></x>", 'i', false, "77", "tag:/x"},
        {"<x>5", 'i', false, "77", "none"},
        {"<x>&#49;</x>", 'i', false, "77", "tag:/x"},  // no entities in numbers
        {"<x><![CDATA[]]></x>", 'i', false, "77", "tag:/x"},
        // Floating point.
        {"<x>1e-3</x>", 'd', true, "0.001", "none"},
        {"<x>inf</x>", 'd', true, "inf", "none"},
        {"<x>nan</x>", 'd', true, "nan", "none"},
        {"<x></x>", 'd', true, "0", "none"},
        {"<x/>", 'd', false, "77", "none"},
        {"<x>1e999</x>", 'd', false, "77", "tag:/x"},
        {"<x>1.5.2</x>", 'd', false, "77", "tag:/x"},
        // Unsigned 64-bit.
        {"<x>18446744073709551615</x>", 'u', true, "18446744073709551615", "none"},
        {"<x>18446744073709551616</x>", 'u', false, "77", "tag:/x"},
        {"<x>-1</x>", 'u', true, "18446744073709551615", "none"},
        {"<x>0x10</x>", 'u', true, "16", "none"},
        // Flags: only numbers, or the empty element.
        {"<x/>", 'b', true, "1", "none"},
        {"<x />", 'b', true, "1", "none"},
        {"<x>1</x>", 'b', true, "1", "none"},
        {"<x>0</x>", 'b', true, "0", "none"},
        {"<x>0x10</x>", 'b', true, "1", "none"},
        {"<x>-1</x>", 'b', true, "1", "none"},
        {"<x>true</x>", 'b', false, "1", "tag:/x"},
        {"<x></x>", 'b', false, "1", "none"},  // the end tag is gone
        {"<x>0</y>", 'b', false, "1", "none"},
        {"<y>0</y>", 'b', false, "1", "text:0"},
    };
    for (const auto& c : cases) {
        Doc d(c.xml);
        ASSERT_FALSE(d.xp.get_tag()) << c.xml;
        std::string start = d.xp.item_buf;
        // Preset to the opposite of what is expected, so an operation that never reports a result
        // cannot pass.
        bool ok = !c.ok;
        std::string value = apply(d.xp, c.op, ok);
        EXPECT_EQ(c.ok, ok) << c.op << " " << c.xml;
        EXPECT_EQ(c.value, value) << c.op << " " << c.xml;
        // A caller tries several operations in turn on the same start tag, which only works if a
        // failed attempt does not change item_buf.
        EXPECT_EQ(start, d.xp.item_buf) << c.op << " " << c.xml;  // item_buf is left alone
        // Has to come last, because next() reads on and overwrites item_buf.
        EXPECT_EQ(c.next, d.next()) << c.op << " " << c.xml;
    }
}

// 100000 characters are far beyond the 4095 of a single item. A value read into a std::string is
// not bound by that limit.
TEST(XmlReader, ParseStringTakesLongValues) {
    std::string value(100000, 'v');
    Doc d("<x>" + value + "</x>");
    ASSERT_FALSE(d.xp.get_tag());
    std::string s;
    ASSERT_TRUE(d.xp.parse_string("x", s));
    EXPECT_EQ(value, s);
}

TEST(XmlReader, RecordLoopOverANestedDocument) {
    Doc d(
        "<?xml version=\"1.0\"?>\n<job_desc>\n  <task>\n    <application>worker</application>\n"
        "    <weight>2.5</weight>\n    <daemon/>\n    <odd>skip <me/></odd>\n  "
        "</task>\n</job_desc>\n");
    // The loop below relies on this call having used up everything up to and including the root
    // tag.
    ASSERT_TRUE(d.xp.parse_start("job_desc"));
    std::string app;
    double weight = 0;
    bool daemon = false;
    bool done = false;
    while (!d.xp.get_tag()) {
        // Text between elements is of no interest to a record and is passed over.
        if (!d.xp.item_is_tag) continue;
        // The task tags are accepted without any nesting check, so the fields of a task are
        // handled in the same loop as the job's own elements.
        if (d.xp.match_tag("task") || d.xp.match_tag("/task")) continue;
        if (d.xp.match_tag("/job_desc")) {
            // Set only at the root's end tag. If the document broke off early, get_tag would end
            // the loop and done would stay false.
            done = true;
            break;
        }
        // An operation that is not given its own element returns false without reading anything,
        // so the next one can be tried on the same tag.
        if (d.xp.parse_string("application", app)) continue;
        if (d.xp.parse_double("weight", weight)) continue;
        if (d.xp.parse_bool("daemon", daemon)) continue;
        // Reached for <odd> only. It reads up to </odd>, the text and the inner <me/> included, so
        // the loop goes on with </task>.
        d.xp.skip_unexpected(d.xp.item_buf, false, "test");
    }
    EXPECT_TRUE(done);
    EXPECT_EQ("worker", app);
    EXPECT_EQ(2.5, weight);
    EXPECT_TRUE(daemon);
}

// Skipping goes by depth. In "<a><a>x</a></a>" the first </a> closes the inner element and only
// the second ends the skip. An element that is already complete, or a lone end tag, makes it read
// nothing.
TEST(XmlReader, SkipUnexpected) {
    struct {
        std::string xml;
        const char* next;
    } cases[] = {
        {"<a><b>x</b><c/></a><n>", "tag:n"},
        {"<a><a>x</a></a><n>", "tag:n"},  // same name nested
        {"<a></b></a><n>", "tag:n"},      // a stray end tag is passed over
        {"<c/><n>", "tag:n"},             // nothing to skip
        {"</c><n>", "tag:n"},
        {"<a><b>x</b>", "none"},                                // ends at end of input
        {"<a>" + std::string(5000, 't') + "</a><n>", "tag:n"},  // overflow reads on
    };
    for (const auto& c : cases) {
        Doc d(c.xml);
        ASSERT_FALSE(d.xp.get_tag());
        // The name comes straight from the parser's own buffer, as in the record loop, so reading
        // further items must not upset the skip.
        d.xp.skip_unexpected(d.xp.item_buf, false, "test");
        EXPECT_EQ(c.next, d.next()) << c.xml;
    }
}

TEST(XmlReader, SkipUnexpectedVerboseWritesTheOutermostLevelOnly) {
    Doc d("<a><b>x</b><c/></a>");
    ASSERT_FALSE(d.xp.get_tag());
    // The messages go to standard error, so the capture has to begin before the call.
    testing::internal::CaptureStderr();
    d.xp.skip_unexpected(d.xp.item_buf, true, "GLOBAL_PREFS::parse_day");
    // The content and end tag of <b> belong to a deeper level and are not listed. The element's
    // own end tag /a is.
    EXPECT_EQ(
        "Unrecognized XML in GLOBAL_PREFS::parse_day: a\n"
        "Skipping: b\nSkipping: c/\nSkipping: /a\n",
        testing::internal::GetCapturedStderr());
}

// With 200000 open elements, a skip that called itself once per level could exhaust the stack.
// Each one is closed again, so the reader must arrive exactly at <n>.
TEST(XmlReader, SkipUnexpectedSurvivesDeepNesting) {
    std::string xml;
    for (int i = 0; i < 200000; i++) xml += "<a>";
    xml += "<b/>";
    for (int i = 0; i < 200000; i++) xml += "</a>";
    xml += "<n>";
    Doc d(xml);
    ASSERT_FALSE(d.xp.get_tag());
    d.xp.skip_unexpected(d.xp.item_buf, false, "test");
    EXPECT_EQ("tag:n", d.next());
}

TEST(TextFunctions, StripWhitespace) {
    struct {
        // The literals with \xA0 are written in two pieces because a hex escape takes in all hex
        // digits that follow, and "\xA0a" would swallow the a. The byte 0xA0 does not count as
        // whitespace and stays.
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a b  ", "a b"},
        {"a", "a"},
        {"\xA0"
         "a\xA0",
         "\xA0"
         "a\xA0"},
    };
    for (const auto& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        strip_whitespace(buf);
        EXPECT_STREQ(c.out, buf) << c.in;
        std::string s = c.in;
        // The overload for std::string has to agree with the one that works on a char buffer.
        strip_whitespace(s);
        EXPECT_EQ(c.out, s) << c.in;
    }
}

// A numeric reference keeps only the low 8 bits: 321 is 256 + 65, hence "A". Digits are decimal
// only, so "&#x41;" reads as 0 and ends the string after the x. Named entities that are not known,
// or that lack their semicolon, stay as they are.
TEST(TextFunctions, XmlUnescape) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},  // once, left to right
        {"a&quo", "a&quo"},
        {"&lt", "&lt"},
        {"&nbsp;x", "&nbsp;x"},
        {"a & b", "a & b"},
        {"&#65;&#66;", "AB"},
        {"&#65x", "Ax"},       // no ';' anywhere: resume after the digits
        {"&#65 abc;d", "Ad"},  // resume after the first ';' that follows
        {"&#321;", "A"},       // low 8 bits
        {"&#0;abc", ""},       // a 0 byte ends the string
        {"x&#x41;y", "x"},
        {"&#99999999999999999999;z",
         "\xff"
         "z"},  // no overflow trouble
        {"&", "&"},
        {"&#", ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        // The text is decoded in place, so the literal is copied into a writable buffer first.
        strcpy(buf, c.in);
        xml_unescape(buf);
        EXPECT_STREQ(c.out, buf) << c.in;
    }
}

TEST(TextFunctions, XmlEscapeQuotesOnlyWhenAsked) {
    const std::string text = "a<b>&\"c\"'";
    // An apostrophe is left alone in both modes. The flag concerns the double quotes only.
    EXPECT_EQ("a&lt;b&gt;&amp;\"c\"'", xml_escape(text, false));
    EXPECT_EQ("a&lt;b&gt;&amp;&quot;c&quot;'", xml_escape(text, true));
    // What the reader unescapes is the text again.
    std::string escaped = xml_escape(text, true);
    std::vector<char> buf(escaped.begin(), escaped.end());
    // The vector was filled from the string's characters alone, so the terminator that
    // xml_unescape needs is added by hand.
    buf.push_back(0);
    xml_unescape(buf.data());
    EXPECT_EQ(text, std::string(buf.data()));
}

TEST(TextFunctions, StrcpyOverlapMovesATailLeft) {
    char buf[] = "0123456789";
    // Source and destination share the same array, which plain strcpy does not allow. Seven digits
    // and the terminator move three places to the left.
    strcpy_overlap(buf, buf + 3);
    EXPECT_STREQ("3456789", buf);
}

// ---- tag helpers

TEST(TagHelpers, ParseStrBySearch) {
    // These helpers search a string in memory and use no parser. The tag is given with its angle
    // brackets. A missing end tag, or the empty form <soft_link/>, counts as not found and leaves
    // the output untouched. A found value is trimmed, unescaped and cut to len - 1 characters, and
    // a comment inside it is dropped.
    struct {
        const char* buf;
        const char* tag;
        int len;
        bool ok;
        const char* out;
    } cases[] = {
        {"<a><soft_link> x &amp; y </soft_link></a>", "<soft_link>", 64, true, "x & y"},
        {"<soft_link>abc", "<soft_link>", 64, false, "unset"},
        {"<soft_link>0123456789</soft_link>", "<soft_link>", 4, true, "012"},
        {"<soft_link/>", "<soft_link>", 64, false, "unset"},
        {"<other>x</other>", "<soft_link>", 64, false, "unset"},
        {"<soft_link>a<!-- c --></soft_link>", "<soft_link>", 64, true, "a"},
        {"<soft_link></soft_link>", "<soft_link>", 64, true, ""},
    };
    for (const auto& c : cases) {
        char out[64] = "unset";
        EXPECT_EQ(c.ok, parse_str(c.buf, c.tag, out, c.len)) << c.buf;
        EXPECT_STREQ(c.out, out) << c.buf;
    }
    std::string s = "unset";
    EXPECT_TRUE(parse_str("<zelta_dir>/var/lib/zelta</zelta_dir>", "<zelta_dir>", s));
    EXPECT_EQ("/var/lib/zelta", s);
    // The std::string form has a limit too: of 2000 characters 1023 arrive.
    EXPECT_TRUE(parse_str(("<p>" + std::string(2000, 'v') + "</p>").c_str(), "<p>", s));
    EXPECT_EQ(std::string(1023, 'v'), s);
    s = "unset";
    EXPECT_FALSE(parse_str("<p>abc", "<p>", s));
    EXPECT_EQ("unset", s);
}

// Here the name is passed without angle brackets. The name has to appear as a tag, so a mere
// mention in running text is not a match, and a value that is not a number is refused.
TEST(TagHelpers, ParseBoolBySearch) {
    struct {
        const char* buf;
        bool ok;
        bool value;  // starts as true when expected false, and the other way round
    } cases[] = {
        {"<suspend_network>1</suspend_network>", true, true},
        {"<suspend_network/>", true, true},
        {"<a><suspend_network /></a>", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<suspend_network> 0x10</suspend_network>", true, true},
        {"<suspend_network>yes</suspend_network>", false, false},
        {"<suspend_network></suspend_network>", false, true},
        {"no suspend_network here", false, true},
        {"<other/>", false, false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of value, so on success the change is visible. On failure the
        // variable must still hold this start value, which is what the second check compares.
        bool b = !c.value;
        EXPECT_EQ(c.ok, parse_bool(c.buf, "suspend_network", b)) << c.buf;
        EXPECT_EQ(c.ok ? c.value : !c.value, b) << c.buf;
    }
}

// Only a value in double quotes with its closing quote is accepted. Otherwise the output becomes
// an empty string, so a failure cannot be told from name="" here. A length of 5 leaves room for
// the four characters "a lo".
TEST(TagHelpers, ParseAttr) {
    struct {
        const char* attr;
        int len;
        const char* out;
    } cases[] = {
        {" name=\"home\" other=\"x\"", 64, "home"},
        {"name=home", 64, ""},
        {"name=\"unclosed", 64, ""},
        {"other=\"x\"", 64, ""},
        {"name=\"a long value\"", 5, "a lo"},
        {"name=\"\"", 64, ""},
    };
    for (const auto& c : cases) {
        char out[64] = "unset";
        parse_attr(c.attr, "name", out, c.len);
        EXPECT_STREQ(c.out, out) << c.attr;
    }
}

TEST(TagHelpers, DupElementCopiesLinesVerbatim) {
    // The file starts just after the start tag has been read, so the first line break is the rest
    // of that tag's line. It explains the empty line in the expected copy.
    FILE* f = zt::file_with("\n  <a>1</a>\n  </project_preferences>\n<next/>\n");
    char* out = nullptr;
    ASSERT_EQ(0, dup_element(f, "project_preferences", &out));
    // The start tag is added to the copy again, and the end tag is written without the indentation
    // it has in the file. The lines between are unchanged.
    EXPECT_STREQ("<project_preferences>\n\n  <a>1</a>\n</project_preferences>\n", out);
    // The copy is allocated by dup_element and belongs to the caller.
    free(out);
    char rest[64];
    ASSERT_TRUE(fgets(rest, sizeof rest, f));  // the reader goes on with the next line
    EXPECT_STREQ("<next/>\n", rest);
    fclose(f);
}

TEST(TagHelpers, DupElementLongLinesAndMissingEndTag) {
    // A line of 1000 characters has to arrive in one piece, without extra line breaks or losses.
    std::string line(1000, 'L');
    FILE* f = zt::file_with("\n" + line + "\n</p>\n");
    char* out = nullptr;
    ASSERT_EQ(0, dup_element(f, "p", &out));
    EXPECT_EQ("<p>\n\n" + line + "\n</p>\n", std::string(out));
    free(out);
    fclose(f);

    f = zt::file_with("\n<a>1</a>\n");
    out = nullptr;
    // Reaching the end of the file without the end tag is an error, and out stays null, so there
    // is nothing to free.
    EXPECT_EQ(ERR_XML_PARSE, dup_element(f, "p", &out));
    EXPECT_EQ(nullptr, out);
    fclose(f);
}

TEST(TagHelpers, Strcatdup) {
    // Starting from null is allowed and acts like an empty string. The pointer is passed by
    // reference because the block may move as it grows, and the caller frees the final one.
    char* p = nullptr;
    ASSERT_EQ(0, strcatdup(p, "ab"));
    ASSERT_EQ(0, strcatdup(p, "cd"));
    EXPECT_STREQ("abcd", p);
    free(p);
}

// A quote has a meaning only at the start of a word: "a'b" stays whole, while "'ab'cd" gives "ab"
// and "cd" because the closing quote ends the word. The other kind of quote inside a quoted word
// is plain text, and an empty pair gives an empty word.
TEST(TagHelpers, CommandLineSplitting) {
    struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"  prog -x \"a b\" 'c d' e", {"prog", "-x", "a b", "c d", "e"}},
        {"", {}},
        {" \t\n\v\f\r", {}},
        {"a'b", {"a'b"}},
        {"'ab'cd", {"ab", "cd"}},
        {"\"\"", {""}},
        {"'' x", {"", "x"}},
        {"\"unclosed rest of line", {"unclosed rest of line"}},
        {"'it''s'", {"it", "s"}},
        {"\"a 'b' c\" 'x \"y\"'", {"a 'b' c", "x \"y\""}},
        {"a\"b c\"d", {"a\"b", "c\"d"}},
        {"a\\ b", {"a\\", "b"}},  // no escape character
        {"a\tb\vc\fd\re", {"a", "b", "c", "d", "e"}},
        {"a\xA0"
         "b",
         {"a\xA0"
          "b"}},
        {"--nthreads 4 ", {"--nthreads", "4"}},
    };
    for (const auto& c : cases) {
        char line[128];
        strcpy(line, c.line);
        char* argv[16];
        int dropped = -1;
        // The array has 16 places and 15 are offered, since the closing null is stored in addition
        // to the words.
        int n = parse_command_line(line, argv, 15, &dropped);
        // An assertion that stops the test, because the loop below indexes argv by n.
        ASSERT_EQ((int)c.words.size(), n) << c.line;
        for (int i = 0; i < n; i++) EXPECT_EQ(c.words[i], argv[i]) << c.line;
        EXPECT_EQ(nullptr, argv[n]) << c.line;
        EXPECT_EQ(0, dropped) << c.line;
    }
}

TEST(TagHelpers, CommandLineStopsAtCapacity) {
    struct {
        // The line holds five words, so stored and dropped always add up to 5. With a capacity of
        // 0 no word is stored, but the closing null is still written to argv[0].
        int max_args;
        int stored;
        int dropped;
    } cases[] = {{2, 2, 3}, {5, 5, 0}, {0, 0, 5}};
    for (const auto& c : cases) {
        char line[] = "a 'b c' d e \"f\"";
        char* argv[8];
        // Gives every entry a known value, so the place after the closing null can be checked for
        // being untouched.
        for (auto& a : argv) a = line;  // anything but null
        int dropped = -1;
        EXPECT_EQ(c.stored, parse_command_line(line, argv, c.max_args, &dropped));
        EXPECT_EQ(c.dropped, dropped);
        EXPECT_EQ(nullptr, argv[c.stored]);
        EXPECT_EQ(line, argv[c.stored + 1]) << "wrote past the capacity";
    }
    // The wrapper's own capacity: 254 words and the closing null.
    std::string many;
    for (int i = 0; i < 300; i++) many += "w ";
    std::vector<char> line(many.begin(), many.end());
    line.push_back(0);
    char* argv[255];
    int dropped = 0;
    EXPECT_EQ(254, parse_command_line(line.data(), argv, 254, &dropped));
    EXPECT_EQ(46, dropped);
    EXPECT_EQ(nullptr, argv[254]);
}

}  // namespace
