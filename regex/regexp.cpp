// Matcher of the wrapper's regular-expression dialect.
//
// The matcher is a backtracking walk over the node chain whose choice points
// live on a stack of its own on the heap, so that no pattern's depth depends
// on the C stack. Two things keep it safe on any pattern: a bound on that
// stack, and a set of (node, position) pairs known to fail, which turns the
// exponential cases of nested repetitions into polynomial ones without
// changing any result (see match_program).
#include "regex/regexp.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "regex/regexp_hints.h"
#include "regex/regexp_memory.h"
#include "regex/regexp_program.h"
#include "regex/regexp_report.h"

using namespace regexp_program;
using regexp_hints::check_hints;
using regexp_hints::find_literal;
using regexp_hints::RE_SEARCH;

namespace {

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
// on where the current iteration began (see match_program), which the key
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
int match_program(exec& e, const char* pos) {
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
    int r = match_program(e, pos);
    if (r == 1 && e.match_count > 0) {
        e.matches[0].start_offset = static_cast<int>(pos - e.text_start);
        e.matches[0].end_offset = static_cast<int>(e.input_pos - e.text_start);
    }
    return r;
}
// Tries the positions the compiler's own hints leave.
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
