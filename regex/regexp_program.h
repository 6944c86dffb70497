// The layout of a compiled program, shared by the compiler, the search
// hints and the matcher: reading a node's head, operand and next link, and
// the fixed ASCII character classes of RE_CLASS, \< and \>.
#ifndef ZELTA_REGEX_REGEXP_PROGRAM_H
#define ZELTA_REGEX_REGEXP_PROGRAM_H

#include "regex/regexp.h"

namespace regexp_program {

using uchar = unsigned char;

constexpr int CLASS_COUNT = 13;  // class indexes 0 to 12, by the letters "mabcdglpnsuxw"

inline uchar opcode(const uchar* node) { return node[0]; }
inline uchar* operand(uchar* node) { return node + 3; }
inline const uchar* operand(const uchar* node) { return node + 3; }
inline const char* operand_text(const uchar* node) {
    return reinterpret_cast<const char*>(node + 3);
}

// The node after this one, or null when it has none.
inline const uchar* next_node(const uchar* node) {
    int offset = ((node[1] & 0x7f) << 8) | node[2];
    if (offset == 0) return nullptr;
    return opcode(node) == RE_BACK ? node - offset : node + offset;
}
inline uchar* next_node(uchar* node) {
    return const_cast<uchar*>(next_node(static_cast<const uchar*>(node)));
}

// ---------------------------------------------------------------------------
// Character classes: fixed ASCII membership, independent of the locale.

inline bool is_digit(uchar c) { return c >= '0' && c <= '9'; }
inline bool is_upper(uchar c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(uchar c) { return c >= 'a' && c <= 'z'; }
inline bool is_letter(uchar c) { return is_upper(c) || is_lower(c); }
inline bool is_word(uchar c) { return is_letter(c) || is_digit(c) || c == '_'; }

inline bool in_class(int index, uchar c) {
    switch (index) {
        case 0:
            return is_letter(c) || is_digit(c);
        case 1:
            return is_letter(c);
        case 2:
            return c == ' ' || c == '\t';
        case 3:
            return c < 0x20 || c == 0x7f;
        case 4:
            return is_digit(c);
        case 5:
            return c >= 0x21 && c <= 0x7e;
        case 6:
            return is_lower(c);
        case 7:
            return c >= 0x20 && c <= 0x7e;
        case 8:
            return c >= 0x21 && c <= 0x7e && !is_letter(c) && !is_digit(c);
        case 9:
            return c == ' ' || (c >= '\t' && c <= '\r');
        case 10:
            return is_upper(c);
        case 11:
            return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        case 12:
            return is_word(c);
    }
    return false;
}

// The operand byte of RE_CLASS holds the class index, or its complement for
// a negated class. Returns 1 when c qualifies, 0 when not, -1 for a byte
// that names no class. Nothing qualifies at the end of the text.
inline int class_test(uchar operand_byte, uchar c) {
    bool negated = (operand_byte & 0x80) != 0;
    int index = negated ? static_cast<uchar>(~operand_byte) : operand_byte;
    if (index >= CLASS_COUNT) return -1;
    if (c == '\0') return 0;
    return in_class(index, c) != negated ? 1 : 0;
}

// Sets of bytes, one bit a byte value (32 bytes).
inline void add_byte(unsigned char* set, uchar b) {
    set[b >> 3] |= static_cast<uchar>(1u << (b & 7));
}
inline bool has_byte(const unsigned char* set, uchar b) {
    return ((set[b >> 3] >> (b & 7)) & 1) != 0;
}

inline bool is_group_node(uchar op) {
    return op == RE_OPEN_N || op == RE_CLOSE_N || (op > RE_OPEN && op < RE_OPEN + 10) ||
           (op > RE_CLOSE && op < RE_CLOSE + 10);
}

}  // namespace regexp_program

#endif
