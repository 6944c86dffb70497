// Drives XML_PARSER and the tag helpers over arbitrary bytes. The first
// byte chooses buffer sizes and which operations are tried, so that small
// destinations (overflow, cut values) are reached as well as large ones.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

// A macro, so that the message can show the failed expression and its line. The do/while form
// makes it one statement, which lets it follow an unbraced if.
#define check(ok)                                                                  \
    do {                                                                           \
        if (!(ok)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #ok); \
            abort();                                                               \
        }                                                                          \
    } while (0)

// memchr stops at size, so a missing terminator is reported without reading past the buffer.
bool terminated(const char* buf, size_t size) { return memchr(buf, 0, size) != nullptr; }

void drive_reader(const uint8_t* data, size_t size, uint8_t mode) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    xp.parse_start("root");

    const int str_len = 1 + (mode & 0x1f);  // parse_str destinations of 1..32 bytes
    const bool light = mode & 0x20;
    char attr[64];
    // The fields of mode overlap. For example, 0x35 gives str_len 22, light true and, as bit 0x40
    // is clear, attr_len 1 + 3 = 4.
    const int attr_len = (mode & 0x40) ? (int)sizeof attr : 1 + (mode >> 4 & 3);
    // The cap bounds the time one input can take.
    for (int step = 0; step < 10000; step++) {
        bool end = light ? xp.get_item(attr, attr_len) : xp.get_tag(attr, attr_len);
        if (end) break;
        check(terminated(xp.item_buf, sizeof xp.item_buf));
        check(terminated(attr, (size_t)attr_len));
        if (!light) check(strlen(xp.item_buf) <= (size_t)XML_ITEM_KEEP);
        if (!xp.item_is_tag) continue;

        char value[64];
        // value starts uninitialised, so the check below also requires parse_attr to leave a
        // terminated string when the attribute is absent.
        parse_attr(attr, "name", value, sizeof value);
        check(strlen(value) < sizeof value);

        // Try the operations on the element just read, as a record reader
        // would, under its own name so that its content is consumed.
        char before[XML_ITEM_BUF_SIZE], name[XML_ITEM_BUF_SIZE];
        // These copies rely on the termination check above.
        strcpy(before, xp.item_buf);
        strcpy(name, xp.item_buf);
        size_t n = strlen(name);
        // An empty element such as "a/" is read under the name "a", while before keeps the slash
        // for the final comparison.
        if (n && name[n - 1] == '/') name[n - 1] = 0;
        char buf[32] = "";
        std::string s;
        int i;
        double d;
        unsigned long long u;
        bool b;
        // mode shifts the rotation, so the same element meets different operations under different
        // first bytes: with mode 3, step 0 starts at parse_double.
        switch ((step + mode) % 7) {
            case 0:
                if (xp.parse_str(name, buf, str_len)) check(strlen(buf) < (size_t)str_len);
                // This must hold after a failed parse as well; buf starts as an empty string, so
                // leaving it untouched passes.
                check(terminated(buf, (size_t)str_len));
                break;
            case 1:
                xp.parse_string(name, s);
                break;
            case 2:
                xp.parse_int(name, i);
                break;
            case 3:
                xp.parse_double(name, d);
                break;
            case 4:
                xp.parse_ulonglong(name, u);
                break;
            case 5:
                xp.parse_bool(name, b);
                break;
            case 6:
                // The parser's own buffer is passed here, not the copy, so the comparison below
                // also covers an argument that aliases it.
                xp.skip_unexpected(xp.item_buf, false, "fuzz");
                break;
        }
        check(strcmp(before, xp.item_buf) == 0);  // no operation changes the item
    }
    fclose(f);
}

void drive_helpers(const uint8_t* data, size_t size, uint8_t mode) {
    // The helpers take C strings, so a zero byte is added; a zero within the input ends the text
    // earlier for them.
    std::vector<char> text(data, data + size);
    text.push_back(0);

    char out[16];
    const int len = 1 + (mode & 0xf);
    if (parse_str(text.data(), "<a>", out, len)) check(strlen(out) < (size_t)len);
    std::string s;
    parse_str(text.data(), "<soft_link>", s);
    bool b;
    parse_bool(text.data(), "a", b);
    parse_attr(text.data(), "n", out, len);
    check(strlen(out) < (size_t)len);

    // These two edit in place and have no size argument, so the text may shrink but never grow.
    std::vector<char> copy = text;
    strip_whitespace(copy.data());
    xml_unescape(copy.data());
    check(strlen(copy.data()) <= strlen(text.data()));

    copy = text;
    const int max_args = mode & 0xf;
    // The extra slot is for the closing null pointer. With max_args 0 the array has just that
    // slot, and argc must be 0.
    std::vector<char*> argv((size_t)max_args + 1, nullptr);
    int dropped = 0;
    int argc = parse_command_line(copy.data(), argv.data(), max_args, &dropped);
    check(argc >= 0 && argc <= max_args && argv[(size_t)argc] == nullptr && dropped >= 0);

    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f) {
        char* element = nullptr;
        // On success the element belongs to the caller, who frees it.
        if (dup_element(f, "p", &element) == 0) free(element);
        fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One byte goes to mode, and at least one must remain because fmemopen may refuse an empty
    // buffer.
    if (size < 2) return 0;
    uint8_t mode = data[0];
    drive_reader(data + 1, size - 1, mode);
    drive_helpers(data + 1, size - 1, mode);
    return 0;
}
