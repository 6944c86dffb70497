// Compiler of the wrapper's regular-expression dialect.
//
// The compiler is a recursive descent over expression, branch, piece and
// atom that runs twice over the pattern: the sizing pass only counts the
// bytes the program will take (every node is emitted onto a 3-byte dummy
// and links do nothing), so that the emitting pass can write the program
// into one block of exactly that size.
#include <cstddef>
#include <cstring>

#include "regex/regexp.h"
#include "regex/regexp_hints.h"
#include "regex/regexp_memory.h"
#include "regex/regexp_program.h"
#include "regex/regexp_report.h"

using namespace regexp_program;

namespace {

// Flags that each parsed piece reports upwards.
constexpr int HAS_WIDTH = 1;      // never matches the empty string
constexpr int IS_SIMPLE = 2;      // one node that always matches exactly one character
constexpr int STARTS_REPEAT = 4;  // begins with a repetition
constexpr int HAS_ASSERTION = 8;  // holds \< or \>, which count as width yet take none

constexpr char SPECIAL[] = "^$.[()|?+*\\";
constexpr char CLASS_LETTERS[] = "mabcdglpnsuxw";

inline bool is_repeat_op(char c) { return c == '*' || c == '+' || c == '?'; }

// ---------------------------------------------------------------------------
// Compiler.

struct comp {
    const char* parse_pos;  // next pattern character
    int group_count;        // next group number
    uchar* emit_pos;        // where the next byte goes; dummy_node while sizing
    uchar dummy_node[3];    // opcode RE_EMPTY, offset 0
    size_t program_size;    // bytes counted by the sizing pass
    uchar* program_end;     // emitting pass: one past the block's program
    uchar* program_start;   // emitting pass: the magic byte
    // Emitting pass: program offsets of the first and one past the last byte
    // of the repetitions whose operand holds \< or \> (0, 0: none), kept up
    // to date when a node is inserted in front of them.
    size_t loops_start;
    size_t loops_end;
    int error;  // code of the failure that stopped the parse
};

inline bool sizing(const comp& c) { return c.emit_pos == c.dummy_node; }

uchar* fail(comp& c, int code, const char* message) {
    re_report(message);
    c.error = code;
    return nullptr;
}

// The emitting pass writes exactly what the sizing pass counted; a byte
// beyond that would mean the two passes disagree, and is refused rather
// than written past the block.
bool room_for(comp& c, size_t bytes) {
    if (static_cast<size_t>(c.program_end - c.emit_pos) >= bytes) return true;
    if (c.error == 0) fail(c, RE_ERR_INTERNAL, "internal error: program overrun");
    return false;
}

uchar* emit_node(comp& c, uchar op) {
    if (sizing(c)) {
        c.program_size += 3;
        return c.dummy_node;
    }
    if (!room_for(c, 3)) return c.dummy_node;
    uchar* node = c.emit_pos;
    node[0] = op;
    node[1] = 0;
    node[2] = 0;
    c.emit_pos += 3;
    return node;
}

void emit_byte(comp& c, uchar b) {
    if (sizing(c)) {
        c.program_size++;
        return;
    }
    if (!room_for(c, 1)) return;
    *c.emit_pos++ = b;
}

// Puts a node with opcode op in front of the node at target, moving
// everything from there on 3 bytes up; target then holds the new node.
void insert_node(comp& c, uchar op, uchar* target) {
    if (sizing(c)) {
        c.program_size += 3;
        return;
    }
    if (target == c.dummy_node || !room_for(c, 3)) return;
    size_t at = static_cast<size_t>(target - c.program_start);
    if (c.loops_end != 0 && at < c.loops_end) {
        if (at <= c.loops_start) c.loops_start += 3;
        c.loops_end += 3;
    }
    memmove(target + 3, target, static_cast<size_t>(c.emit_pos - target));
    c.emit_pos += 3;
    target[0] = op;
    target[1] = 0;
    target[2] = 0;
}

// Sets the next offset of the last node of the chain starting at p to target.
void link_tail(comp& c, uchar* p, const uchar* target) {
    if (p == c.dummy_node || target == c.dummy_node) return;
    uchar* last = p;
    for (uchar* n = next_node(last); n != nullptr; n = next_node(n)) last = n;
    ptrdiff_t offset = opcode(last) == RE_BACK ? last - target : target - last;
    last[1] = static_cast<uchar>((offset >> 8) & 0x7f);
    last[2] = static_cast<uchar>(offset & 0xff);
}

// For a RE_BRANCH node: links the last node of its alternative to target.
void link_operand_tail(comp& c, uchar* p, const uchar* target) {
    if (p == nullptr || p == c.dummy_node || opcode(p) != RE_BRANCH) return;
    link_tail(c, operand(p), target);
}

void emit_group_node(comp& c, uchar short_base, uchar long_op, int group, uchar** node) {
    if (group < 10) {
        *node = emit_node(c, static_cast<uchar>(short_base + group));
    } else {
        *node = emit_node(c, long_op);
        emit_byte(c, static_cast<uchar>(group));
    }
}

uchar* parse_branch(comp& c, int* flags);

// A whole pattern (group false) or the inside of a group, up to its ")".
uchar* parse_expression(comp& c, bool group, int* flags) {
    *flags = HAS_WIDTH;
    uchar* ret = nullptr;
    int number = 0;
    if (group) {
        // The group number goes into one operand byte.
        if (c.group_count > RE_MAX_GROUPS) return fail(c, RE_ERR_INTERNAL, "Too many ()");
        number = c.group_count++;
        emit_group_node(c, RE_OPEN, RE_OPEN_N, number, &ret);
    }

    int branch_flags;
    uchar* branch = parse_branch(c, &branch_flags);
    if (branch == nullptr) return nullptr;
    if (ret != nullptr) {
        link_tail(c, ret, branch);
    } else {
        ret = branch;
    }
    if (!(branch_flags & HAS_WIDTH)) *flags &= ~HAS_WIDTH;
    *flags |= branch_flags & (STARTS_REPEAT | HAS_ASSERTION);
    while (*c.parse_pos == '|') {
        c.parse_pos++;
        branch = parse_branch(c, &branch_flags);
        if (branch == nullptr) return nullptr;
        link_tail(c, ret, branch);
        if (!(branch_flags & HAS_WIDTH)) *flags &= ~HAS_WIDTH;
        *flags |= branch_flags & (STARTS_REPEAT | HAS_ASSERTION);
    }

    uchar* ender;
    if (group) {
        emit_group_node(c, RE_CLOSE, RE_CLOSE_N, number, &ender);
    } else {
        ender = emit_node(c, RE_END);
    }
    link_tail(c, ret, ender);
    for (uchar* b = ret; b != nullptr; b = next_node(b)) link_operand_tail(c, b, ender);
    if (c.error != 0) return nullptr;

    if (group) {
        if (*c.parse_pos != ')') return fail(c, RE_ERR_PAREN, "unterminated ()");
        c.parse_pos++;
    } else if (*c.parse_pos != '\0') {
        if (*c.parse_pos == ')') return fail(c, RE_ERR_PAREN, "unmatched ()");
        return fail(c, RE_ERR_INTERNAL, "internal error: junk on end");
    }
    return ret;
}

uchar* parse_piece(comp& c, int* flags);

// One alternative: pieces up to the end of the pattern, a "|" or a ")".
uchar* parse_branch(comp& c, int* flags) {
    *flags = 0;
    uchar* ret = emit_node(c, RE_BRANCH);
    uchar* chain = nullptr;
    while (*c.parse_pos != '\0' && *c.parse_pos != '|' && *c.parse_pos != ')') {
        int piece_flags;
        uchar* latest = parse_piece(c, &piece_flags);
        if (latest == nullptr) return nullptr;
        *flags |= piece_flags & (HAS_WIDTH | HAS_ASSERTION);
        if (chain == nullptr) {
            *flags |= piece_flags & STARTS_REPEAT;
        } else {
            link_tail(c, chain, latest);
        }
        chain = latest;
    }
    if (chain == nullptr) emit_node(c, RE_EMPTY);
    return ret;
}

uchar* parse_atom(comp& c, int* flags);

// An atom, possibly followed by one of *, + and ?.
uchar* parse_piece(comp& c, int* flags) {
    int atom_flags;
    uchar* ret = parse_atom(c, &atom_flags);
    if (ret == nullptr) return nullptr;
    char op = *c.parse_pos;
    if (!is_repeat_op(op)) {
        *flags = atom_flags;
        return ret;
    }
    if (!(atom_flags & HAS_WIDTH) && op != '?') {
        return fail(c, RE_ERR_REPEAT, "*+ operand could be empty");
    }
    *flags = op == '+' ? (HAS_WIDTH | STARTS_REPEAT) : op == '*' ? STARTS_REPEAT : 0;
    *flags |= atom_flags & HAS_ASSERTION;
    // An operand that holds \< or \> counts as one with width, yet an
    // iteration through it may take no character: the matcher ends such an
    // iteration's repetition (see match_program), within the range noted here.
    bool assertion_loop = (atom_flags & HAS_ASSERTION) && op != '?' && !sizing(c);
    size_t loop_start = assertion_loop ? static_cast<size_t>(ret - c.program_start) : 0;

    if (op == '*' && (atom_flags & IS_SIMPLE)) {
        insert_node(c, RE_STAR, ret);
    } else if (op == '*') {
        // Either x and loop back, or nothing.
        insert_node(c, RE_BRANCH, ret);
        link_operand_tail(c, ret, emit_node(c, RE_BACK));
        link_operand_tail(c, ret, ret);
        link_tail(c, ret, emit_node(c, RE_BRANCH));
        link_tail(c, ret, emit_node(c, RE_EMPTY));
    } else if (op == '+' && (atom_flags & IS_SIMPLE)) {
        insert_node(c, RE_PLUS, ret);
    } else if (op == '+') {
        // x, then either loop back or nothing.
        uchar* again = emit_node(c, RE_BRANCH);
        link_tail(c, ret, again);
        link_tail(c, emit_node(c, RE_BACK), ret);
        link_tail(c, again, emit_node(c, RE_BRANCH));
        link_tail(c, ret, emit_node(c, RE_EMPTY));
    } else {
        // Either x or nothing.
        insert_node(c, RE_BRANCH, ret);
        link_tail(c, ret, emit_node(c, RE_BRANCH));
        uchar* empty = emit_node(c, RE_EMPTY);
        link_tail(c, ret, empty);
        link_operand_tail(c, ret, empty);
    }
    if (c.error != 0) return nullptr;
    if (assertion_loop) {
        size_t loop_end = static_cast<size_t>(c.emit_pos - c.program_start);
        if (c.loops_end == 0 || loop_start < c.loops_start) c.loops_start = loop_start;
        if (loop_end > c.loops_end) c.loops_end = loop_end;
    }
    c.parse_pos++;
    if (is_repeat_op(*c.parse_pos)) return fail(c, RE_ERR_REPEAT, "nested *?+");
    return ret;
}

uchar* parse_bracket(comp& c, int* flags) {
    uchar* ret;
    if (*c.parse_pos == '^') {
        ret = emit_node(c, RE_NOT_IN_SET);
        c.parse_pos++;
    } else {
        ret = emit_node(c, RE_IN_SET);
    }
    if (*c.parse_pos == ']' || *c.parse_pos == '-')
        emit_byte(c, static_cast<uchar>(*c.parse_pos++));
    while (*c.parse_pos != '\0' && *c.parse_pos != ']') {
        if (*c.parse_pos == '-') {
            c.parse_pos++;
            if (*c.parse_pos == ']' || *c.parse_pos == '\0') {
                emit_byte(c, '-');
            } else {
                // From the member before the "-" (already emitted) to the one after it.
                unsigned first = static_cast<uchar>(c.parse_pos[-2]);
                unsigned last = static_cast<uchar>(c.parse_pos[0]);
                if (first > last) return fail(c, RE_ERR_RANGE, "invalid [] range");
                for (unsigned b = first + 1; b <= last; b++) emit_byte(c, static_cast<uchar>(b));
                c.parse_pos++;
            }
        } else {
            emit_byte(c, static_cast<uchar>(*c.parse_pos++));
        }
    }
    emit_byte(c, '\0');
    if (*c.parse_pos != ']') return fail(c, RE_ERR_BRACKET, "unmatched []");
    c.parse_pos++;
    *flags = HAS_WIDTH | IS_SIMPLE;
    return ret;
}

uchar* parse_backslash(comp& c, int* flags) {
    char ch = *c.parse_pos;
    if (ch == '\0') return fail(c, RE_ERR_BACKSLASH, "trailing \\");
    c.parse_pos++;
    *flags = HAS_WIDTH | IS_SIMPLE;
    const char* letter = strchr(CLASS_LETTERS, ch);
    if (letter != nullptr) {
        uchar* ret = emit_node(c, RE_CLASS);
        emit_byte(c, static_cast<uchar>(letter - CLASS_LETTERS));
        return ret;
    }
    if (is_upper(static_cast<uchar>(ch)) &&
        (letter = strchr(CLASS_LETTERS, ch - 'A' + 'a')) != nullptr) {
        uchar* ret = emit_node(c, RE_CLASS);
        emit_byte(c, static_cast<uchar>(~(letter - CLASS_LETTERS)));
        return ret;
    }
    if (ch == '<' || ch == '>') {
        // Assertions: like every backslash atom they count as having width,
        // so that a group holding one may be repeated, but they take no
        // character and so lack the one-character shape that RE_STAR and
        // RE_PLUS count: a repetition of them loops through RE_BACK.
        *flags = HAS_WIDTH | HAS_ASSERTION;
        return emit_node(c, ch == '<' ? RE_WORD_START : RE_WORD_END);
    }
    uchar* ret = emit_node(c, RE_LITERAL);
    emit_byte(c, static_cast<uchar>(ch));
    emit_byte(c, '\0');
    return ret;
}

uchar* parse_atom(comp& c, int* flags) {
    *flags = 0;
    char ch = *c.parse_pos;
    switch (ch) {
        case '\0':
        case '|':
        case ')':
            return fail(c, RE_ERR_INTERNAL, "internal error: \\0|) unexpected");
        case '?':
        case '+':
        case '*':
            return fail(c, RE_ERR_REPEAT, "?+* follows nothing");
        default:
            break;
    }
    c.parse_pos++;
    switch (ch) {
        case '^':
            return emit_node(c, RE_TEXT_START);
        case '$':
            return emit_node(c, RE_TEXT_END);
        case '.':
            *flags = HAS_WIDTH | IS_SIMPLE;
            return emit_node(c, RE_ANY);
        case '[':
            return parse_bracket(c, flags);
        case '(': {
            int group_flags;
            uchar* ret = parse_expression(c, true, &group_flags);
            if (ret == nullptr) return nullptr;
            *flags = group_flags & (HAS_WIDTH | STARTS_REPEAT | HAS_ASSERTION);
            return ret;
        }
        case '\\':
            return parse_backslash(c, flags);
        default:
            break;
    }
    // A run of ordinary characters is one literal, except that a repetition
    // operator after it applies to its last character alone.
    c.parse_pos--;
    size_t len = strcspn(c.parse_pos, SPECIAL);
    if (len == 0) return fail(c, RE_ERR_INTERNAL, "internal error: strcspn 0");
    if (len > 1 && is_repeat_op(c.parse_pos[len])) len--;
    *flags = HAS_WIDTH | (len == 1 ? IS_SIMPLE : 0);
    uchar* ret = emit_node(c, RE_LITERAL);
    while (len-- > 0) emit_byte(c, static_cast<uchar>(*c.parse_pos++));
    emit_byte(c, '\0');
    return ret;
}

// Starts a pass over the pattern: the magic byte, then the whole expression.
uchar* compile_pass(comp& c, const char* pattern, int* flags) {
    c.parse_pos = pattern;
    c.group_count = 1;
    c.error = 0;
    c.program_start = c.emit_pos;
    c.loops_start = 0;
    c.loops_end = 0;
    emit_byte(c, RE_MAGIC);
    uchar* ret = parse_expression(c, false, flags);
    if (ret != nullptr && c.error != 0) ret = nullptr;
    return ret;
}

void set_search_hints(tag_regexp* re, int flags) {
    re->first_char = 0;
    re->anchored = 0;
    re->must_have = nullptr;
    re->must_len = 0;
    uchar* first_branch = reinterpret_cast<uchar*>(re->program) + 1;
    const uchar* after = next_node(first_branch);
    if (after == nullptr || opcode(after) != RE_END) return;  // several alternatives

    uchar* scan = operand(first_branch);
    if (opcode(scan) == RE_LITERAL) {
        re->first_char = *operand_text(scan);
    } else if (opcode(scan) == RE_TEXT_START) {
        re->anchored = 1;
    }
    if (!(flags & STARTS_REPEAT)) return;
    uchar* longest = nullptr;
    size_t longest_len = 0;
    for (; scan != nullptr; scan = next_node(scan)) {
        if (opcode(scan) != RE_LITERAL) continue;
        size_t len = strlen(operand_text(scan));
        if (len >= longest_len) {
            longest = scan;
            longest_len = len;
        }
    }
    if (longest != nullptr) {
        re->must_have = reinterpret_cast<char*>(operand(longest));
        re->must_len = static_cast<int>(longest_len);
    }
}

}  // namespace

int re_comp_w(tag_regexp** out, const char* pattern) {
    if (out == nullptr) {
        re_report("Invalid out regexp pointer");
        return RE_ERR_ARGUMENT;
    }
    if (pattern == nullptr) {
        re_report("Invalid expression");
        return RE_ERR_ARGUMENT;
    }

    comp c{};
    c.dummy_node[0] = RE_EMPTY;
    c.emit_pos = c.dummy_node;
    c.program_size = 0;
    int flags;
    if (compile_pass(c, pattern, &flags) == nullptr) return c.error;
    if (c.program_size > static_cast<size_t>(RE_MAX_PROGRAM)) {
        re_report("regexp too big");
        return RE_ERR_TOO_BIG;
    }

    size_t block = offsetof(tag_regexp, program) + c.program_size;
    if (block < sizeof(tag_regexp)) block = sizeof(tag_regexp);
    tag_regexp* re = static_cast<tag_regexp*>(re_malloc(block));
    if (re == nullptr) {
        re_report("out of space");
        return RE_ERR_NO_SPACE;
    }
    c.emit_pos = reinterpret_cast<uchar*>(re->program);
    c.program_end = c.emit_pos + c.program_size;
    if (compile_pass(c, pattern, &flags) == nullptr || c.emit_pos != c.program_end) {
        if (c.error == 0) re_report("internal error: program size mismatch");
        re_cfree(re);
        return c.error != 0 ? c.error : RE_ERR_INTERNAL;
    }

    set_search_hints(re, flags);
    regexp_hints::set_further_hints(re, c.program_size);
    re->assertion_loops_start = static_cast<unsigned short>(c.loops_start);
    re->assertion_loops_end = static_cast<unsigned short>(c.loops_end);
    re->nsubexp = c.group_count;
    *out = re;
    return 0;
}
