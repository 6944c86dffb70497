// Compiler and matcher of the wrapper's regular-expression dialect.
//
// The compiler is a recursive descent over expression, branch, piece and
// atom that runs twice over the pattern: the sizing pass only counts the
// bytes the program will take (every node is emitted onto a 3-byte dummy
// and links do nothing), so that the emitting pass can write the program
// into one block of exactly that size.
//
// The matcher is a backtracking walk over the node chain that recurses only
// for alternatives, repetitions and groups. Two things keep it safe on any
// pattern: a bound on its recursion depth, and a set of (node, position)
// pairs known to fail, which turns the exponential cases of nested
// repetitions into polynomial ones without changing any result (see
// run_node).
#include "wrapper/regexp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wrapper/regexp_memory.h"
#include "wrapper/regexp_report.h"

namespace {

using uchar = unsigned char;

// Flags that each parsed piece reports upwards.
constexpr int HAS_WIDTH = 1;      // never matches the empty string
constexpr int IS_SIMPLE = 2;      // one node that always matches exactly one character
constexpr int STARTS_REPEAT = 4;  // begins with a repetition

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
    bool word_atom;         // the last atom was \< or \>
    int error;              // code of the failure that stopped the parse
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
    *flags |= branch_flags & STARTS_REPEAT;
    while (*c.parse_pos == '|') {
        c.parse_pos++;
        branch = parse_branch(c, &branch_flags);
        if (branch == nullptr) return nullptr;
        link_tail(c, ret, branch);
        if (!(branch_flags & HAS_WIDTH)) *flags &= ~HAS_WIDTH;
        *flags |= branch_flags & STARTS_REPEAT;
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
        *flags |= piece_flags & HAS_WIDTH;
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
    // \< and \> consume nothing, so any repetition of them is one of the
    // empty string; * and + would loop without advancing.
    if (c.word_atom || (!(atom_flags & HAS_WIDTH) && op != '?')) {
        return fail(c, RE_ERR_REPEAT, "*+ operand could be empty");
    }
    *flags = op == '+' ? (HAS_WIDTH | STARTS_REPEAT) : op == '*' ? STARTS_REPEAT : 0;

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
        // Assertions: they take no character, so they have neither width nor
        // the one-character shape that RE_STAR and RE_PLUS count.
        *flags = 0;
        c.word_atom = true;
        return emit_node(c, ch == '<' ? RE_WORD_START : RE_WORD_END);
    }
    uchar* ret = emit_node(c, RE_LITERAL);
    emit_byte(c, static_cast<uchar>(ch));
    emit_byte(c, '\0');
    return ret;
}

uchar* parse_atom(comp& c, int* flags) {
    *flags = 0;
    c.word_atom = false;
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
            c.word_atom = false;  // the group's last atom is not this atom
            *flags = group_flags & (HAS_WIDTH | STARTS_REPEAT);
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
    c.word_atom = false;
    c.error = 0;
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
// Matcher.

// The set's largest capacity (entries); past it the search ends with
// RE_ERR_NO_SPACE instead of growing without bound.
constexpr size_t FAILURE_SET_MAX = size_t{1} << 23;

// Open-addressing set of (node, position) keys; 0 marks a free slot.
struct failure_set {
    uint64_t* slots = nullptr;
    size_t capacity = 0;  // a power of two, or 0
    size_t used = 0;

    failure_set() = default;
    failure_set(const failure_set&) = delete;
    failure_set& operator=(const failure_set&) = delete;
    ~failure_set() { re_cfree(slots); }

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

struct exec {
    const char* input_pos;   // where the last successful run ended
    const char* text_start;  // the whole text
    regmatch* matches;       // the caller's entries, or null
    int match_count;         // their number
    const uchar* program;

    bool remember_failures;
    bool remembering;  // the failure set is in use
    long remember_after;
    failure_set failed;
    int depth = 0;
    int max_depth;
    int deepest = 0;
    long calls = 0;
    long max_calls;
    int abort_code = 0;  // set when the whole search must end with an error
};

int abort_search(exec& e, int code, const char* message) {
    re_report(message);
    e.abort_code = code;
    return code;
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

int run_node(exec& e, const uchar* node, const char* pos);

// Runs the program from node at pos: 1 for a match, 0 for none, -99 for a
// damaged program, or the search's abort code. Nodes that consume or test
// continue in the loop; only alternatives, repetitions and groups recurse.
int run_chain(exec& e, const uchar* scan, const char* pos) {
    while (scan != nullptr) {
        const uchar* next = next_node(scan);
        uchar op = opcode(scan);
        switch (op) {
            case RE_TEXT_START:
                if (pos != e.text_start) return 0;
                break;
            case RE_TEXT_END:
                if (*pos != '\0') return 0;
                break;
            case RE_ANY:
                if (*pos == '\0') return 0;
                pos++;
                break;
            case RE_IN_SET:
                if (*pos == '\0' || strchr(operand_text(scan), *pos) == nullptr) return 0;
                pos++;
                break;
            case RE_NOT_IN_SET:
                if (*pos == '\0' || strchr(operand_text(scan), *pos) != nullptr) return 0;
                pos++;
                break;
            case RE_CLASS: {
                int t = class_test(*operand(scan), static_cast<uchar>(*pos));
                if (t < 0) {
                    re_report("regexp corruption");
                    return RE_ERR_INTERNAL;
                }
                if (t == 0) return 0;
                pos++;
                break;
            }
            case RE_LITERAL: {
                const char* literal = operand_text(scan);
                if (*literal != *pos) return 0;
                size_t len = strlen(literal);
                if (len > 1 && strncmp(literal, pos, len) != 0) return 0;
                pos += len;
                break;
            }
            case RE_WORD_START:
                if (!is_word(static_cast<uchar>(*pos))) return 0;
                if (pos > e.text_start && is_word(static_cast<uchar>(pos[-1]))) return 0;
                break;
            case RE_WORD_END:
                if (is_word(static_cast<uchar>(*pos))) return 0;
                break;
            case RE_EMPTY:
            case RE_BACK:
                break;
            case RE_BRANCH: {
                if (next == nullptr || opcode(next) != RE_BRANCH) {
                    next = operand(scan);  // one alternative: no choice to undo
                    break;
                }
                do {
                    int r = run_node(e, operand(scan), pos);
                    if (r == 1) return 1;
                    if (e.abort_code != 0) return e.abort_code;
                    scan = next_node(scan);
                } while (scan != nullptr && opcode(scan) == RE_BRANCH);
                return 0;
            }
            case RE_STAR:
            case RE_PLUS: {
                // Count the run once, then try the rest from the longest
                // count down; the next literal's first character filters.
                char next_char =
                    (next != nullptr && opcode(next) == RE_LITERAL) ? *operand_text(next) : '\0';
                long min = op == RE_STAR ? 0 : 1;
                const char* start = pos;
                for (long n = count_repeat(operand(scan), pos); n >= min; n--) {
                    pos = start + n;
                    if (next_char != '\0' && *pos != next_char) continue;
                    int r = run_node(e, next, pos);
                    if (r == 1) return 1;
                    if (e.abort_code != 0) return e.abort_code;
                }
                return 0;
            }
            case RE_END:
                e.input_pos = pos;
                return 1;
            default: {
                int group;
                bool open;
                if (op == RE_OPEN_N || op == RE_CLOSE_N) {
                    group = *operand(scan);
                    open = op == RE_OPEN_N;
                } else if (op > RE_OPEN && op < RE_OPEN + 10) {
                    group = op - RE_OPEN;
                    open = true;
                } else if (op > RE_CLOSE && op < RE_CLOSE + 10) {
                    group = op - RE_CLOSE;
                    open = false;
                } else {
                    re_report("regexp corruption");
                    return RE_ERR_INTERNAL;
                }
                // Offsets are set as the recursion unwinds, into entries
                // still unset: inside a repetition the last iteration wins.
                int r = run_node(e, next, pos);
                if (r == 1 && group < e.match_count) {
                    regmatch& m = e.matches[group];
                    int& slot = open ? m.start_offset : m.end_offset;
                    if (slot == -1) slot = static_cast<int>(pos - e.text_start);
                }
                return r;
            }
        }
        scan = next;
    }
    re_report("corrupted pointers");
    return RE_ERR_INTERNAL;
}

// One recursive step of the matcher, with its bounds.
//
// Whether run_chain(node, pos) succeeds depends on nothing but node and
// pos: the dialect has no back-references and no counted loops, and the
// group offsets are only written, never read for a decision. A run that
// fails also leaves no trace, because entries are written only on the way
// back from a success, and a success ends every enclosing run. So a pair
// that failed once fails again with the same (absent) effects, and skipping
// it changes neither the result nor any offset. Only plain failures (0) are
// remembered; aborts end the whole search and damage is rare enough to
// recompute.
int run_node(exec& e, const uchar* node, const char* pos) {
    if (++e.calls > e.max_calls && e.max_calls > 0) {
        return abort_search(e, RE_ERR_BUDGET, "regexp search budget used up");
    }
    if (e.depth >= e.max_depth)
        return abort_search(e, RE_ERR_TOO_DEEP, "regexp recursion too deep");
    if (e.remember_failures && !e.remembering && e.calls > e.remember_after) e.remembering = true;

    uint64_t key = 0;
    if (node != nullptr) {
        key = (static_cast<uint64_t>(node - e.program) << 40) |
              static_cast<uint64_t>(pos - e.text_start);
        key++;  // never 0, the free-slot mark
        if (e.remembering && e.failed.contains(key)) return 0;
    }

    e.depth++;
    if (e.depth > e.deepest) e.deepest = e.depth;
    int r = run_chain(e, node, pos);
    e.depth--;

    if (r == 0 && e.remembering && node != nullptr && !e.failed.insert(key)) {
        return abort_search(e, RE_ERR_NO_SPACE, "out of space");
    }
    return r;
}

int try_at(exec& e, const char* pos) {
    for (int i = 0; i < e.match_count; i++) e.matches[i] = {-1, -1};
    int r = run_node(e, e.program + 1, pos);
    if (r == 1 && e.match_count > 0) {
        e.matches[0].start_offset = static_cast<int>(pos - e.text_start);
        e.matches[0].end_offset = static_cast<int>(e.input_pos - e.text_start);
    }
    return r;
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
    re->nsubexp = c.group_count;
    *out = re;
    return 0;
}

int re_exec_w_options(tag_regexp* re, const char* text, int nmatch, regmatch* matches,
                      RE_EXEC_OPTIONS* options) {
    if (re == nullptr || text == nullptr) {
        re_report("NULL argument to regexec");
        return RE_ERR_ARGUMENT;
    }
    const uchar* program = reinterpret_cast<const uchar*>(re->program);
    if (program[0] != RE_MAGIC) {
        re_report("corrupted regexp");
        return RE_ERR_ARGUMENT;
    }
    if (re->must_have != nullptr && strstr(text, re->must_have) == nullptr) return 0;

    exec e;
    e.input_pos = text;
    e.text_start = text;
    e.matches = (matches != nullptr && nmatch > 0) ? matches : nullptr;
    e.match_count = e.matches != nullptr ? nmatch : 0;
    e.program = program;
    const RE_EXEC_OPTIONS defaults;
    const RE_EXEC_OPTIONS& knobs = options != nullptr ? *options : defaults;
    e.remember_failures = knobs.remember_failures;
    e.remembering = false;
    e.max_depth = knobs.max_depth;
    // Ordinary names need a handful of calls and never pay for the set.
    e.remember_after = knobs.remember_after;
    e.max_calls = knobs.max_calls;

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
    if (options != nullptr) {
        options->calls = e.calls;
        options->deepest = e.deepest;
    }
    return r;
}

int re_exec_w(tag_regexp* re, const char* text, int nmatch, regmatch* matches) {
    return re_exec_w_options(re, text, nmatch, matches, nullptr);
}
