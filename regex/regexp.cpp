// Compiler and matcher of the wrapper's regular-expression dialect.
//
// The compiler is a recursive descent over expression, branch, piece and
// atom that runs twice over the pattern: the sizing pass only counts the
// bytes the program will take (every node is emitted onto a 3-byte dummy
// and links do nothing), so that the emitting pass can write the program
// into one block of exactly that size.
//
// The matcher is a backtracking walk over the node chain whose choice points
// live on a stack of its own on the heap, so that no pattern's depth depends
// on the C stack. Two things keep it safe on any pattern: a bound on that
// stack, and a set of (node, position) pairs known to fail, which turns the
// exponential cases of nested repetitions into polynomial ones without
// changing any result (see run_program).
#include "regex/regexp.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "regex/regexp_memory.h"
#include "regex/regexp_report.h"

namespace {

using uchar = unsigned char;

// Flags that each parsed piece reports upwards.
constexpr int HAS_WIDTH = 1;      // never matches the empty string
constexpr int IS_SIMPLE = 2;      // one node that always matches exactly one character
constexpr int STARTS_REPEAT = 4;  // begins with a repetition
constexpr int HAS_ASSERTION = 8;  // holds \< or \>, which count as width yet take none

constexpr char SPECIAL[] = "^$.[()|?+*\\";
constexpr char CLASS_LETTERS[] = "mabcdglpnsuxw";
constexpr int CLASS_COUNT = 13;

inline bool is_repeat_op(char c) { return c == '*' || c == '+' || c == '?'; }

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

bool in_class(int index, uchar c) {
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
int class_test(uchar operand_byte, uchar c) {
    bool negated = (operand_byte & 0x80) != 0;
    int index = negated ? static_cast<uchar>(~operand_byte) : operand_byte;
    if (index >= CLASS_COUNT) return -1;
    if (c == '\0') return 0;
    return in_class(index, c) != negated ? 1 : 0;
}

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
    // iteration's repetition (see run_program), within the range noted here.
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

// ---------------------------------------------------------------------------
// Further search hints. They are read off the program once, at compile
// time, and each is a necessary condition of a match, so a search that
// checks them gives the same results as one that does not.
//
// Two reachability questions over the program answer them. "Where can a
// match begin?": the bytes the first consuming node on any path from the
// program's start can take, following the nodes that consume nothing. "How
// can a match end?": when the top level's one alternative passes a "$",
// every match ends at the text's end, and its last byte is one that a
// consuming node can take with only non-consuming nodes between it and that
// "$". Both walks follow the same steps as the matcher without consuming:
// into every alternative, past zero repetitions of a "*", through groups,
// loops and assertions. The compiler refuses loops that consume nothing, so
// these steps form no cycle.

inline void add_byte(unsigned char* set, uchar b) {
    set[b >> 3] |= static_cast<uchar>(1u << (b & 7));
}
inline bool has_byte(const unsigned char* set, uchar b) {
    return ((set[b >> 3] >> (b & 7)) & 1) != 0;
}

// Adds the bytes a consuming node may take (a literal: its first byte, or
// its last when last is set). False for a node that consumes nothing.
bool add_node_bytes(const uchar* node, bool last, unsigned char* set) {
    switch (opcode(node)) {
        case RE_ANY:
            for (int b = 1; b < 256; b++) add_byte(set, static_cast<uchar>(b));
            return true;
        case RE_IN_SET:
            for (const char* m = operand_text(node); *m != '\0'; m++)
                add_byte(set, static_cast<uchar>(*m));
            return true;
        case RE_NOT_IN_SET: {
            unsigned char members[32] = {};
            for (const char* m = operand_text(node); *m != '\0'; m++)
                add_byte(members, static_cast<uchar>(*m));
            for (int b = 1; b < 256; b++) {
                if (!has_byte(members, static_cast<uchar>(b))) add_byte(set, static_cast<uchar>(b));
            }
            return true;
        }
        case RE_CLASS:
            for (int b = 1; b < 256; b++) {
                if (class_test(*operand(node), static_cast<uchar>(b)) == 1)
                    add_byte(set, static_cast<uchar>(b));
            }
            return true;
        case RE_LITERAL: {
            const char* text = operand_text(node);
            size_t len = strlen(text);
            if (len == 0) return false;
            add_byte(set, static_cast<uchar>(last ? text[len - 1] : text[0]));
            return true;
        }
        default:
            return false;
    }
}

inline bool is_group_node(uchar op) {
    return op == RE_OPEN_N || op == RE_CLOSE_N || (op > RE_OPEN && op < RE_OPEN + 10) ||
           (op > RE_CLOSE && op < RE_CLOSE + 10);
}

// Scratch space of the analysis, one entry per program byte.
struct HintScratch {
    enum : uchar {
        NOT_A_NODE = 0,
        NODE = 1,
        REPEATED = 2
    };  // REPEATED: operand of RE_STAR/RE_PLUS
    uchar* role = nullptr;
    uchar* seen = nullptr;
    uint16_t* work = nullptr;  // node offsets; 0 stands for a missing node
    size_t size = 0;
    ~HintScratch() {
        re_cfree(role);
        re_cfree(seen);
        re_cfree(work);
    }
};

// Marks where the nodes lie, in program order: heads are contiguous, each
// followed by its operand.
void find_nodes(const uchar* program, size_t size, uchar* role) {
    bool repeated = false;
    size_t at = 1;
    while (at + 3 <= size) {
        const uchar* node = program + at;
        role[at] = repeated ? HintScratch::REPEATED : HintScratch::NODE;
        repeated = false;
        uchar op = opcode(node);
        if (op == RE_LITERAL || op == RE_IN_SET || op == RE_NOT_IN_SET) {
            at += 3 + strnlen(operand_text(node), size - at - 3) + 1;
        } else if (op == RE_CLASS || op == RE_OPEN_N || op == RE_CLOSE_N) {
            at += 4;
        } else {
            repeated = op == RE_STAR || op == RE_PLUS;
            at += 3;
        }
    }
}

void find_start_bytes(tag_regexp* re, HintScratch& h) {
    const uchar* program = reinterpret_cast<const uchar*>(re->program);
    size_t count = 0;
    h.work[count++] = 1;
    bool anywhere = false;
    while (count > 0 && !anywhere) {
        uint16_t at = h.work[--count];
        if (at == 0 || at >= h.size || h.role[at] == HintScratch::NOT_A_NODE) {
            anywhere = true;  // a damaged link: rule nothing out
            break;
        }
        if (h.seen[at]) continue;
        h.seen[at] = 1;
        const uchar* node = program + at;
        const uchar* next = next_node(node);
        uchar op = opcode(node);
        auto push = [&](const uchar* n) {
            if (count >= h.size) {
                anywhere = true;
                return;
            }
            h.work[count++] = n == nullptr ? 0 : static_cast<uint16_t>(n - program);
        };
        if (op == RE_END) {
            anywhere = true;  // the empty string matches
        } else if (op == RE_TEXT_START) {
            re->start_at_text_start = 1;
        } else if (op == RE_TEXT_END) {
            add_byte(re->start_bytes, 0);
        } else if (op == RE_STAR) {
            add_node_bytes(operand(node), false, re->start_bytes);
            push(next);
        } else if (op == RE_PLUS) {
            add_node_bytes(operand(node), false, re->start_bytes);
        } else if (op == RE_BRANCH) {
            push(operand(node));
            if (next != nullptr && opcode(next) == RE_BRANCH) push(next);
        } else if (op == RE_WORD_START || op == RE_WORD_END || op == RE_EMPTY || op == RE_BACK ||
                   is_group_node(op)) {
            push(next);
        } else if (!add_node_bytes(node, false, re->start_bytes)) {
            anywhere = true;
        }
    }
    if (anywhere) {
        re->start_anywhere = 1;
        return;
    }
    char* chars = re->start_chars;
    int n = 0;
    for (int b = 1; b < 256; b++) {
        if (!has_byte(re->start_bytes, static_cast<uchar>(b))) continue;
        if (++n > 4) break;
        *chars++ = static_cast<char>(b);
    }
    if (n > 4) chars = re->start_chars;
    *chars = '\0';
}

// end: the "$" of the top level's one alternative.
void find_end_bytes(tag_regexp* re, HintScratch& h, const uchar* end) {
    const uchar* program = reinterpret_cast<const uchar*>(re->program);
    uchar* reach = h.seen;  // reach[n]: end follows node n without anything consumed
    memset(reach, 0, h.size);
    reach[end - program] = 1;
    auto reaches = [&](const uchar* n) { return n != nullptr && reach[n - program] != 0; };
    // Links run forward except for loops, so a few passes from the back settle it.
    bool changed = true;
    for (int pass = 0; changed && pass < 64; pass++) {
        changed = false;
        for (size_t at = h.size; at-- > 1;) {
            if (h.role[at] != HintScratch::NODE || reach[at]) continue;
            const uchar* node = program + at;
            const uchar* next = next_node(node);
            uchar op = opcode(node);
            bool r = false;
            if (op == RE_BRANCH) {
                r = reaches(operand(node)) ||
                    (next != nullptr && opcode(next) == RE_BRANCH && reaches(next));
            } else if (op == RE_STAR || op == RE_TEXT_START || op == RE_TEXT_END ||
                       op == RE_WORD_START || op == RE_WORD_END || op == RE_EMPTY ||
                       op == RE_BACK || is_group_node(op)) {
                r = reaches(next);
            }
            if (r) {
                reach[at] = 1;
                changed = true;
            }
        }
    }
    if (changed || reach[1]) return;  // unsettled, or a match may take nothing at the end

    for (size_t at = 1; at < h.size; at++) {
        if (h.role[at] != HintScratch::NODE) continue;
        const uchar* node = program + at;
        if (!reaches(next_node(node))) continue;
        uchar op = opcode(node);
        if (op == RE_STAR || op == RE_PLUS) {
            add_node_bytes(operand(node), true, re->end_bytes);
        } else {
            add_node_bytes(node, true, re->end_bytes);
        }
    }
    re->end_filter = 1;
}

// Consecutive literals of the top level's alternative, which match as one.
struct LiteralRun {
    const uchar* first = nullptr;
    int nodes = 0;
    size_t len = 0;
};

// Joins the run's literals into out, RE_HINT_TEXT bytes with the
// terminator: its first bytes, or with from_end its last, when it is longer.
// A part of a literal that every match takes is also taken by every match.
int copy_run(const LiteralRun& run, bool from_end, char* out) {
    size_t room = RE_HINT_TEXT - 1;
    size_t skip = from_end && run.len > room ? run.len - room : 0;
    size_t i = 0, written = 0;
    const uchar* node = run.first;
    for (int k = 0; k < run.nodes && node != nullptr; k++, node = next_node(node)) {
        for (const char* c = operand_text(node); *c != '\0'; c++, i++) {
            if (i >= skip && written < room) out[written++] = *c;
        }
    }
    out[written] = '\0';
    return static_cast<int>(written);
}

void set_further_hints(tag_regexp* re, size_t program_size) {
    memset(re->start_bytes, 0, sizeof re->start_bytes);
    memset(re->end_bytes, 0, sizeof re->end_bytes);
    re->start_anywhere = 1;
    re->start_at_text_start = 0;
    re->start_chars[0] = '\0';
    re->end_filter = 0;
    re->literal_only = RE_LITERAL_NONE;
    re->lead[0] = re->need[0] = re->suffix[0] = '\0';
    re->lead_len = re->need_len = re->suffix_len = 0;

    // Literals of the top level's one alternative: every match takes each.
    const uchar* first_branch = reinterpret_cast<const uchar*>(re->program) + 1;
    const uchar* after = next_node(first_branch);
    const uchar* end = nullptr;
    if (after != nullptr && opcode(after) == RE_END) {
        const uchar* first = operand(first_branch);
        LiteralRun run, lead, longest, suffix;
        int runs = 0;
        bool plain = true;  // nothing but literals, a first "^" and a last "$"
        for (const uchar* scan = first; scan != nullptr; scan = next_node(scan)) {
            uchar op = opcode(scan);
            if (op == RE_LITERAL) {
                if (run.nodes == 0) {
                    run.first = scan;
                    runs++;
                }
                run.nodes++;
                run.len += strlen(operand_text(scan));
                continue;
            }
            if (run.nodes > 0) {
                if (run.first == first ||
                    (opcode(first) == RE_TEXT_START && run.first == next_node(first))) {
                    lead = run;
                }
                if (op == RE_TEXT_END && end == nullptr) suffix = run;
                if (run.len >= longest.len) longest = run;
                run = LiteralRun();
            }
            if (op == RE_TEXT_END && end == nullptr) end = scan;
            const uchar* next = next_node(scan);
            if (!(op == RE_END || (op == RE_TEXT_START && scan == first) ||
                  (op == RE_TEXT_END && next != nullptr && opcode(next) == RE_END))) {
                plain = false;
            }
        }
        if (lead.nodes > 0) re->lead_len = copy_run(lead, false, re->lead);
        if (suffix.nodes > 0) re->suffix_len = copy_run(suffix, true, re->suffix);
        // Not again when another check already covers it.
        if (longest.nodes > 0 && longest.first != lead.first && longest.first != suffix.first) {
            re->need_len = copy_run(longest, false, re->need);
        }
        if (plain && runs == 1 && lead.nodes > 0 && lead.len == static_cast<size_t>(re->lead_len)) {
            bool at_end = end != nullptr;
            re->literal_only = re->anchored ? (at_end ? RE_LITERAL_WHOLE : RE_LITERAL_PREFIX)
                                            : (at_end ? RE_LITERAL_SUFFIX : RE_LITERAL_ANYWHERE);
        }
    }

    HintScratch h;
    h.size = program_size;
    h.role = static_cast<uchar*>(re_malloc(program_size));
    h.seen = static_cast<uchar*>(re_malloc(program_size));
    h.work = static_cast<uint16_t*>(re_malloc(program_size * sizeof(uint16_t)));
    if (h.role == nullptr || h.seen == nullptr || h.work == nullptr) return;  // no byte hints
    memset(h.role, 0, program_size);
    memset(h.seen, 0, program_size);
    find_nodes(reinterpret_cast<const uchar*>(re->program), program_size, h.role);
    re->start_anywhere = 0;
    find_start_bytes(re, h);
    if (end != nullptr) find_end_bytes(re, h, end);
}

// ---------------------------------------------------------------------------
// Matcher.

// The set's largest capacity (entries); past it the search ends with
// RE_ERR_NO_SPACE instead of growing without bound.
constexpr size_t FAILURE_SET_MAX = size_t{1} << 23;

// Open-addressing set of (node, position) keys; 0 marks a free slot.
struct FailureSet {
    uint64_t* slots = nullptr;
    size_t capacity = 0;  // a power of two, or 0
    size_t used = 0;

    FailureSet() = default;
    FailureSet(const FailureSet&) = delete;
    FailureSet& operator=(const FailureSet&) = delete;
    ~FailureSet() {
        if (slots != nullptr) re_cfree(slots);
    }

    static size_t slot_of(uint64_t key, size_t capacity) {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
    }
    bool contains(uint64_t key) const {
        if (capacity == 0) return false;
        for (size_t i = slot_of(key, capacity);; i = (i + 1) & (capacity - 1)) {
            if (slots[i] == key) return true;
            if (slots[i] == 0) return false;
        }
    }
    bool grow() {
        size_t bigger = capacity == 0 ? 1024 : capacity * 2;
        if (bigger > FAILURE_SET_MAX) return false;
        uint64_t* fresh = static_cast<uint64_t*>(re_malloc(bigger * sizeof(uint64_t)));
        if (fresh == nullptr) return false;
        memset(fresh, 0, bigger * sizeof(uint64_t));
        for (size_t i = 0; i < capacity; i++) {
            if (slots[i] == 0) continue;
            size_t j = slot_of(slots[i], bigger);
            while (fresh[j] != 0) j = (j + 1) & (bigger - 1);
            fresh[j] = slots[i];
        }
        re_cfree(slots);
        slots = fresh;
        capacity = bigger;
        return true;
    }
    bool insert(uint64_t key) {
        if ((used + 1) * 2 > capacity && !grow()) return false;
        size_t i = slot_of(key, capacity);
        while (slots[i] != 0) {
            if (slots[i] == key) return true;
            i = (i + 1) & (capacity - 1);
        }
        slots[i] = key;
        used++;
        return true;
    }
};

// One pending step of the backtracking walk: a choice that may still be
// retried (the next alternative, a shorter count), or a group whose offset
// is recorded if the walk after it succeeds. Each frame also stands for the
// run it waits for, the run from (callee, callee position), which is the
// pair remembered when that run fails.
enum FrameKind : uint8_t {
    FRAME_TOP,     // the run from the program's first node at the tried position
    FRAME_BRANCH,  // node: the RE_BRANCH whose alternative runs; pos: where
    FRAME_REPEAT,  // node: the RE_STAR/RE_PLUS; pos: the run's start; count: tried now
    FRAME_GROUP,   // node: the group's opening or closing node; pos: where it stood
};

struct Frame {
    const char* pos;
    uint32_t count;
    uint16_t node;    // program offset
    uint16_t callee;  // program offset of the run waited for; 0 for a missing node
    FrameKind kind;
};

// The depth bound's memory (RE_MAX_DEPTH in regexp.h) counts on this size.
static_assert(sizeof(Frame) <= 24, "a frame of the walk grew");

// Frames that live inside the search's own record; deeper walks move to the heap.
constexpr size_t INLINE_FRAMES = 64;

// The walk's stack: the search's own frames, on the heap once they outgrow
// the inline ones, never more than the search's bound.
struct FrameStack {
    Frame inline_frames[INLINE_FRAMES];
    Frame* frames = inline_frames;
    size_t size = 0;
    size_t capacity = INLINE_FRAMES;

    FrameStack() = default;
    FrameStack(const FrameStack&) = delete;
    FrameStack& operator=(const FrameStack&) = delete;
    ~FrameStack() {
        if (frames != inline_frames) re_cfree(frames);
    }
    // Doubles the room, up to limit frames in all.
    bool grow(size_t limit) {
        size_t bigger = capacity * 2 < limit ? capacity * 2 : limit;
        if (bigger <= capacity) return false;
        Frame* fresh = static_cast<Frame*>(re_malloc(bigger * sizeof(Frame)));
        if (fresh == nullptr) return false;
        memcpy(fresh, frames, size * sizeof(Frame));
        if (frames != inline_frames) re_cfree(frames);
        frames = fresh;
        capacity = bigger;
        return true;
    }
};

struct exec {
    const char* input_pos;   // where the last successful run ended
    const char* text_start;  // the whole text
    regmatch* matches;       // the caller's entries, or null
    int match_count;         // their number
    const uchar* program;
    // The program's repetitions whose operand holds \< or \> (0, 0: none).
    uint16_t loops_start;
    uint16_t loops_end;

    bool remember_failures;
    bool remembering;  // the failure set is in use
    long remember_after;
    FailureSet failed;
    FrameStack stack;
    size_t max_depth;
    size_t deepest = 0;
    long calls = 0;
    long max_calls;
    long check_at;  // calls past which check_calls has something to do
};

void set_check_at(exec& e) {
    e.check_at = e.max_calls > 0 ? e.max_calls : LONG_MAX;
    if (e.remember_failures && !e.remembering && e.remember_after < e.check_at) {
        e.check_at = e.remember_after;
    }
}

// The checks that depend on the number of calls: the budget, and when to
// start remembering failures. 0, or the code that ends the search.
int check_calls(exec& e) {
    if (e.max_calls > 0 && e.calls > e.max_calls) {
        re_report("regexp search budget used up");
        return RE_ERR_BUDGET;
    }
    if (e.remember_failures && !e.remembering && e.calls > e.remember_after) e.remembering = true;
    set_check_at(e);
    return 0;
}

// Room for one more frame: 0, or the code that ends the search.
int grow_stack(exec& e) {
    FrameStack& st = e.stack;
    if (st.size >= e.max_depth) {
        re_report("regexp recursion too deep");
        return RE_ERR_TOO_DEEP;
    }
    if (!st.grow(e.max_depth)) {
        re_report("out of space");
        return RE_ERR_NO_SPACE;
    }
    return 0;
}

// Pushes a frame: 0, or the code that ends the search.
inline int push_frame(exec& e, const char* pos, uint32_t count, uint16_t node, uint16_t callee,
                      FrameKind kind) {
    FrameStack& st = e.stack;
    if (st.size >= st.capacity || st.size >= e.max_depth) {
        int r = grow_stack(e);
        if (r != 0) return r;
    }
    Frame& f = st.frames[st.size++];
    if (st.size > e.deepest) e.deepest = st.size;
    f.pos = pos;
    f.count = count;
    f.node = node;
    f.callee = callee;
    f.kind = kind;
    return 0;
}

inline uint16_t offset_of(const exec& e, const uchar* node) {
    return node == nullptr ? 0 : static_cast<uint16_t>(node - e.program);
}

// Whether a run from node may be remembered as failed. Within a repetition
// whose iteration may take no character the result of a run also depends
// on where the current iteration began (see run_program), which the key
// does not hold; such runs are never remembered.
inline bool rememberable(const exec& e, uint16_t node) {
    return node < e.loops_start || node >= e.loops_end;
}

// The position at which the pending choice of the RE_BRANCH at node was
// last made (where the current iteration of its repetition began), or null.
inline const char* choice_position(const exec& e, uint16_t node) {
    for (size_t i = e.stack.size; i-- > 0;) {
        const Frame& f = e.stack.frames[i];
        if (f.kind == FRAME_BRANCH && f.node == node) return f.pos;
    }
    return nullptr;
}

inline uint64_t failure_key(const exec& e, uint16_t node, const char* pos) {
    // Never 0, the free-slot mark.
    return ((static_cast<uint64_t>(node) << 40) | static_cast<uint64_t>(pos - e.text_start)) + 1;
}

long count_repeat(const uchar* node, const char* pos) {
    const char* start = pos;
    switch (opcode(node)) {
        case RE_ANY:
            return static_cast<long>(strlen(pos));
        case RE_LITERAL: {
            char ch = *operand_text(node);
            while (*pos == ch) pos++;
            return pos - start;
        }
        case RE_IN_SET:
            return static_cast<long>(strspn(pos, operand_text(node)));
        case RE_NOT_IN_SET:
            return static_cast<long>(strcspn(pos, operand_text(node)));
        case RE_CLASS: {
            uchar which = *operand(node);
            if (class_test(which, 'a') < 0) {
                re_report("regexp corruption");
                return 0;
            }
            while (class_test(which, static_cast<uchar>(*pos)) == 1) pos++;
            return pos - start;
        }
        default:
            re_report("internal error: bad call of regrepeat");
            return 0;
    }
}

// The largest count from n down to the repetition's least that the next
// literal's first character lets through, or -1 when none is left.
long next_count(const uchar* repeat, const char* start, long n) {
    const uchar* next = next_node(repeat);
    char next_char = (next != nullptr && opcode(next) == RE_LITERAL) ? *operand_text(next) : '\0';
    long least = opcode(repeat) == RE_STAR ? 0 : 1;
    for (; n >= least; n--) {
        if (next_char == '\0' || start[n] == next_char) return n;
    }
    return -1;
}

// False when an alternative cannot match at pos because its first node
// takes a character that pos does not hold; skipping it is what trying it
// would come to.
inline bool may_start(const uchar* node, const char* pos) {
    switch (opcode(node)) {
        case RE_LITERAL:
            return *operand_text(node) == *pos;
        case RE_IN_SET:
            return *pos != '\0' && strchr(operand_text(node), *pos) != nullptr;
        case RE_ANY:
            return *pos != '\0';
        default:
            return true;
    }
}

// The first alternative of a chain, from branch on, that may match at pos,
// or null when none is left.
inline const uchar* viable_alternative(const uchar* branch, const char* pos) {
    for (; branch != nullptr && opcode(branch) == RE_BRANCH; branch = next_node(branch)) {
        if (may_start(operand(branch), pos)) return branch;
    }
    return nullptr;
}

// Runs the program from its first node at pos: 1 for a match, 0 for none,
// -99 for a damaged program, or a code that ends the whole search (call
// budget, depth bound, no room for the failure set).
//
// This is a backtracking walk whose choice points are frames on the
// search's own stack, not calls: nodes that consume or test continue in the
// loop, and a "run" starts for each alternative, for the rest after each
// count of a repetition, and for the rest after a group's node, exactly
// where plain recursive backtracking would call itself. A run ends with a
// result that goes to the frame waiting for it: a success unwinds the whole
// stack (recording group offsets on the way, so a group inside a repetition
// reports its last iteration), a failure makes the nearest choice try its
// next option, and damage counts as a failure at a choice but passes groups.
// Where no choice is left there is no frame either: an alternative whose
// first character cannot match is passed over, the last one left goes on
// as part of the enclosing run, and a group whose entry the caller does not
// want is walked through like a test.
//
// Whether a run from (node, pos) succeeds depends on nothing but node and
// pos: the dialect has no back-references and no counted loops, and the
// group offsets are only written, never read for a decision. A run that
// fails also leaves no trace, because entries are written only on the way
// back from a success, and a success ends every enclosing run. So a pair
// that failed once fails again with the same (absent) effects, and skipping
// it changes neither the result nor any offset. Only plain failures (0) are
// remembered; aborts end the whole search and damage is rare enough to
// recompute.
//
// An iteration of a repetition that took no character ends the repetition:
// the walk goes on after it instead of looping (which would wait for itself
// without end). Only an operand that holds \< or \> can do that, since the
// compiler refuses other operands that can match empty. The iteration's
// start is where its loop's choice was last made: for x* the RE_BRANCH in
// front of x, for x+ the RE_BRANCH after x (whose first alternative is the
// RE_BACK); an x+ whose first iteration took nothing iterates once more, as
// no choice precedes the first.
//
// A pair cannot wait for itself on the stack (that would be a loop that
// consumes nothing, which the above ends; only the second iteration of an
// empty x+ repeats the pairs of the first), so the stack holds at most
// about twice as many frames as the program has nodes times the text's
// positions.
int run_program(exec& e, const char* pos) {
    FrameStack& st = e.stack;
    st.size = 0;
    const uchar* scan = e.program + 1;
    int r;
    bool known;  // the run that ended was skipped as a known failure
    st.frames[st.size++] = Frame{pos, 0, offset_of(e, scan), offset_of(e, scan), FRAME_TOP};

start_run:
    // A new run from scan at pos; its frame is on top of the stack.
    if (++e.calls > e.check_at && (r = check_calls(e)) != 0) return r;
    known = false;
    if (scan == nullptr) {
        re_report("corrupted pointers");
        r = RE_ERR_INTERNAL;
        goto end_run;
    }
    if (e.remembering && rememberable(e, offset_of(e, scan)) &&
        e.failed.contains(failure_key(e, offset_of(e, scan), pos))) {
        r = 0;
        known = true;
        goto end_run;
    }
    for (;;) {
        const uchar* next = next_node(scan);
        uchar op = opcode(scan);
        switch (op) {
            case RE_TEXT_START:
                if (pos != e.text_start) goto fail;
                break;
            case RE_TEXT_END:
                if (*pos != '\0') goto fail;
                break;
            case RE_ANY:
                if (*pos == '\0') goto fail;
                pos++;
                break;
            case RE_IN_SET:
                if (*pos == '\0' || strchr(operand_text(scan), *pos) == nullptr) goto fail;
                pos++;
                break;
            case RE_NOT_IN_SET:
                if (*pos == '\0' || strchr(operand_text(scan), *pos) != nullptr) goto fail;
                pos++;
                break;
            case RE_CLASS: {
                int t = class_test(*operand(scan), static_cast<uchar>(*pos));
                if (t < 0) {
                    re_report("regexp corruption");
                    r = RE_ERR_INTERNAL;
                    goto end_run;
                }
                if (t == 0) goto fail;
                pos++;
                break;
            }
            case RE_LITERAL: {
                // File names are short and so are literals: no calls.
                const char* literal = operand_text(scan);
                const char* at = pos;
                while (*literal != '\0' && *literal == *at) {
                    literal++;
                    at++;
                }
                if (*literal != '\0') goto fail;
                pos = at;
                break;
            }
            case RE_WORD_START:
                if (!is_word(static_cast<uchar>(*pos))) goto fail;
                if (pos > e.text_start && is_word(static_cast<uchar>(pos[-1]))) goto fail;
                break;
            case RE_WORD_END:
                if (is_word(static_cast<uchar>(*pos))) goto fail;
                break;
            case RE_EMPTY:
                break;
            case RE_BACK:
                // x*: back to the RE_BRANCH in front of x, unless this
                // iteration took no character; then on after the loop.
                if (e.loops_end != 0 && next != nullptr && opcode(next) == RE_BRANCH &&
                    choice_position(e, offset_of(e, next)) == pos && next_node(next) != nullptr) {
                    next = operand(next_node(next));
                }
                break;
            case RE_BRANCH: {
                if (next == nullptr || opcode(next) != RE_BRANCH) {
                    next = operand(scan);  // one alternative: no choice to undo
                    break;
                }
                // x+: the choice after x; an iteration that took no
                // character takes the way out.
                if (e.loops_end != 0 && opcode(operand(scan)) == RE_BACK &&
                    choice_position(e, offset_of(e, scan)) == pos) {
                    next = operand(next);
                    break;
                }
                const uchar* first = viable_alternative(scan, pos);
                if (first == nullptr) goto fail;
                if (viable_alternative(next_node(first), pos) == nullptr) {
                    next = operand(first);  // the only one left: no choice to undo
                    break;
                }
                r = push_frame(e, pos, 0, offset_of(e, first), offset_of(e, operand(first)),
                               FRAME_BRANCH);
                if (r != 0) return r;
                scan = operand(first);
                goto start_run;
            }
            case RE_STAR:
            case RE_PLUS: {
                // Count the run once, then try the rest from the longest
                // count down; the next literal's first character filters.
                long n = next_count(scan, pos, count_repeat(operand(scan), pos));
                if (n < 0) goto fail;
                if (next != nullptr && opcode(next) == RE_END) {
                    e.input_pos = pos + n;  // the longest count is the match
                    r = 1;
                    goto end_run;
                }
                r = push_frame(e, pos, static_cast<uint32_t>(n), offset_of(e, scan),
                               offset_of(e, next), FRAME_REPEAT);
                if (r != 0) return r;
                pos += n;
                scan = next;
                goto start_run;
            }
            case RE_END:
                e.input_pos = pos;
                r = 1;
                goto end_run;
            default:
                if (is_group_node(op)) {
                    // A group without an entry to fill is no step of its
                    // own: the walk goes on through it.
                    int group = op == RE_OPEN_N || op == RE_CLOSE_N ? *operand(scan)
                                : op < RE_CLOSE                     ? op - RE_OPEN
                                                                    : op - RE_CLOSE;
                    if (group >= e.match_count) break;
                    r = push_frame(e, pos, 0, offset_of(e, scan), offset_of(e, next), FRAME_GROUP);
                    if (r != 0) return r;
                    scan = next;
                    goto start_run;
                }
                re_report("regexp corruption");
                r = RE_ERR_INTERNAL;
                goto end_run;
        }
        scan = next;
        if (scan == nullptr) {
            re_report("corrupted pointers");
            r = RE_ERR_INTERNAL;
            goto end_run;
        }
    }

fail:
    r = 0;
end_run:
    // The run the top frame waits for has ended with r.
    if (r == 1) {
        // A success ends every pending run; only the groups have work left.
        for (size_t i = st.size; i-- > 0;) {
            const Frame& f = st.frames[i];
            if (f.kind != FRAME_GROUP) continue;
            const uchar* node = e.program + f.node;
            uchar op = opcode(node);
            int group = op == RE_OPEN_N || op == RE_CLOSE_N ? *operand(node)
                        : op < RE_CLOSE                     ? op - RE_OPEN
                                                            : op - RE_CLOSE;
            regmatch& m = e.matches[group];
            int& slot = op < RE_CLOSE ? m.start_offset : m.end_offset;
            if (slot == -1) slot = static_cast<int>(f.pos - e.text_start);
        }
        st.size = 0;
        return 1;
    }
    while (st.size > 0) {
        Frame& f = st.frames[st.size - 1];
        if (e.remembering && r == 0 && !known && f.callee != 0 && rememberable(e, f.callee)) {
            const char* callee_pos = f.kind == FRAME_REPEAT ? f.pos + f.count : f.pos;
            if (!e.failed.insert(failure_key(e, f.callee, callee_pos))) {
                re_report("out of space");
                return RE_ERR_NO_SPACE;
            }
        }
        known = false;
        const uchar* node = e.program + f.node;
        switch (f.kind) {
            case FRAME_TOP:
                st.size--;
                return r;
            case FRAME_GROUP:
                st.size--;  // a failure passes a group by
                continue;
            case FRAME_BRANCH: {
                const uchar* alternative = viable_alternative(next_node(node), f.pos);
                if (alternative == nullptr) {
                    r = 0;  // every alternative failed
                    break;
                }
                pos = f.pos;
                scan = operand(alternative);
                if (viable_alternative(next_node(alternative), f.pos) == nullptr) {
                    // The last one: its run goes on as the enclosing run's.
                    st.size--;
                    goto start_run;
                }
                f.node = offset_of(e, alternative);
                f.callee = offset_of(e, operand(alternative));
                goto start_run;
            }
            case FRAME_REPEAT: {
                long n =
                    f.count == 0 ? -1 : next_count(node, f.pos, static_cast<long>(f.count) - 1);
                if (n < 0) {
                    r = 0;  // every count failed
                    break;
                }
                f.count = static_cast<uint32_t>(n);
                pos = f.pos + n;
                scan = next_node(node);
                goto start_run;
            }
        }
        st.size--;
    }
    return r;  // not reached: the top frame returns
}

int try_at(exec& e, const char* pos) {
    for (int i = 0; i < e.match_count; i++) e.matches[i] = {-1, -1};
    int r = run_program(e, pos);
    if (r == 1 && e.match_count > 0) {
        e.matches[0].start_offset = static_cast<int>(pos - e.text_start);
        e.matches[0].end_offset = static_cast<int>(e.input_pos - e.text_start);
    }
    return r;
}
// Tries the positions the specified hints leave.
int search(exec& e, const tag_regexp* re, const char* text) {
    int r = 0;
    if (re->anchored) {
        r = try_at(e, text);
    } else if (re->first_char != '\0') {
        for (const char* s = strchr(text, re->first_char); s != nullptr;
             s = strchr(s + 1, re->first_char)) {
            r = try_at(e, s);
            if (r != 0) break;
        }
    } else {
        for (const char* s = text;; s++) {
            r = try_at(e, s);
            if (r != 0 || *s == '\0') break;
        }
    }
    return r;
}

// The same search, with the text first checked against the further hints
// and only the start positions tried that they leave, in the same order.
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
// when they find the match (written to entry 0 of matches, if any), and 2
// when the matcher must search, from *start on.
constexpr int RE_SEARCH = 2;
int check_hints(const tag_regexp* re, const char* text, regmatch* matches, const char** start) {
    size_t len = 0;
    if (re->suffix_len > 0 || re->end_filter) {
        len = strlen(text);
        size_t n = static_cast<size_t>(re->suffix_len);
        if (n > 0 && (len < n || memcmp(text + len - n, re->suffix, n) != 0)) return 0;
        if (re->end_filter &&
            (len == 0 || !has_byte(re->end_bytes, static_cast<uchar>(text[len - 1])))) {
            return 0;
        }
    }
    if (re->literal_only != RE_LITERAL_NONE) {
        // The pattern is one literal: where it lies is the match.
        size_t n = static_cast<size_t>(re->lead_len);
        const char* at = nullptr;
        switch (re->literal_only) {
            case RE_LITERAL_ANYWHERE:
                at = find_literal(text, re->lead, n);
                break;
            case RE_LITERAL_PREFIX:
                if (strncmp(text, re->lead, n) == 0) at = text;
                break;
            case RE_LITERAL_SUFFIX:
                at = text + len - n;  // the suffix is checked
                break;
            default:
                if (len == n) at = text;
                break;
        }
        if (at == nullptr) return 0;
        if (matches != nullptr) {
            matches[0].start_offset = static_cast<int>(at - text);
            matches[0].end_offset = static_cast<int>(at - text + re->lead_len);
        }
        return 1;
    }
    // The first place a match may begin, from which on the required literal
    // must lie.
    const char* from = text;
    if (re->anchored) {
        if (strncmp(text, re->lead, static_cast<size_t>(re->lead_len)) != 0) return 0;
    } else if (re->lead_len > 0) {
        from = find_literal(text, re->lead, static_cast<size_t>(re->lead_len));
        if (from == nullptr) return 0;
    }
    if (re->need_len > 0 &&
        find_literal(from, re->need, static_cast<size_t>(re->need_len)) == nullptr)
        return 0;
    *start = from;
    return RE_SEARCH;
}

// The search of re_exec_w once check_hints has left the text: only the
// start positions the hints leave are tried, in the same order.
int search_with_hints(exec& e, const tag_regexp* re, const char* text, const char* start) {
    if (re->anchored) return try_at(e, text);
    int r = 0;
    if (re->lead_len > 0) {
        // Every match begins with the whole literal; start is its first place.
        size_t n = static_cast<size_t>(re->lead_len);
        for (const char* s = start; s != nullptr; s = find_literal(s + 1, re->lead, n)) {
            r = try_at(e, s);
            if (r != 0) break;
        }
        return r;
    }
    if (re->start_anywhere) {
        for (const char* s = text;; s++) {
            r = try_at(e, s);
            if (r != 0 || *s == '\0') break;
        }
        return r;
    }
    const unsigned char* starts = re->start_bytes;
    if (re->start_at_text_start || has_byte(starts, static_cast<uchar>(*text))) {
        r = try_at(e, text);
        if (r != 0 || *text == '\0') return r;
    }
    if (*text == '\0') return 0;
    const char* s = text + 1;
    if (re->start_chars[0] != '\0') {
        for (; (s = strpbrk(s, re->start_chars)) != nullptr; s++) {
            r = try_at(e, s);
            if (r != 0) return r;
        }
        s = text + strlen(text);
    } else {
        for (; *s != '\0'; s++) {
            if (!has_byte(starts, static_cast<uchar>(*s))) continue;
            r = try_at(e, s);
            if (r != 0) return r;
        }
    }
    return has_byte(starts, 0) ? try_at(e, s) : 0;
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
    set_further_hints(re, c.program_size);
    re->assertion_loops_start = static_cast<unsigned short>(c.loops_start);
    re->assertion_loops_end = static_cast<unsigned short>(c.loops_end);
    re->nsubexp = c.group_count;
    *out = re;
    return 0;
}

int re_exec_w_options(tag_regexp* re, const char* text, int nmatch, regmatch* matches,
                      ReExecOptions* options) {
    if (re == nullptr || text == nullptr) {
        re_report("NULL argument to regexec");
        return RE_ERR_ARGUMENT;
    }
    const uchar* program = reinterpret_cast<const uchar*>(re->program);
    if (program[0] != RE_MAGIC) {
        re_report("corrupted regexp");
        return RE_ERR_ARGUMENT;
    }
    // Whatever positions are tried, none when a hint rules the text out,
    // every entry starts unset.
    regmatch* entries = (matches != nullptr && nmatch > 0) ? matches : nullptr;
    for (int i = 0; entries != nullptr && i < nmatch; i++) entries[i] = {-1, -1};
    if (re->must_have != nullptr && strstr(text, re->must_have) == nullptr) return 0;
    const ReExecOptions defaults;
    const ReExecOptions& knobs = options != nullptr ? *options : defaults;
    const char* start = text;
    if (knobs.use_hints) {
        // Most names are ruled out here, before any state of the search is made.
        int r = check_hints(re, text, entries, &start);
        if (r != RE_SEARCH) {
            if (options != nullptr) {
                options->calls = 0;
                options->deepest = 0;
            }
            return r;
        }
    }

    exec e;
    e.input_pos = text;
    e.text_start = text;
    e.matches = entries;
    e.match_count = entries != nullptr ? nmatch : 0;
    e.program = program;
    e.loops_start = re->assertion_loops_start;
    e.loops_end = re->assertion_loops_end;
    e.remember_failures = knobs.remember_failures;
    e.remembering = false;
    e.max_depth = knobs.max_depth > 1 ? static_cast<size_t>(knobs.max_depth) : 1;
    // Ordinary names need a handful of calls and never pay for the set.
    e.remember_after = knobs.remember_after;
    e.max_calls = knobs.max_calls;
    // Inside such repetitions failures are not remembered, so nested ones
    // could backtrack for very long: a default budget ends those searches.
    if (e.loops_end != 0 && e.max_calls <= 0) e.max_calls = RE_ASSERTION_LOOP_BUDGET;
    set_check_at(e);

    int r = knobs.use_hints ? search_with_hints(e, re, text, start) : search(e, re, text);
    if (options != nullptr) {
        options->calls = e.calls;
        options->deepest = static_cast<int>(e.deepest);
    }
    return r;
}

int re_exec_w(tag_regexp* re, const char* text, int nmatch, regmatch* matches) {
    return re_exec_w_options(re, text, nmatch, matches, nullptr);
}
