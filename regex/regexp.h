// The regular-expression engine that selects the output files of a job.
//
// re_comp_w compiles a pattern of the wrapper's small dialect into a compact
// byte program; re_exec_w searches a terminated text for the first match.
// A pattern matches a name if it matches anywhere in it, unless it is
// anchored with ^ and $.
//
// A compiled pattern is one heap block (re_malloc) owned by the caller; the
// wrapper keeps its patterns for the life of the process, other callers may
// release one with re_cfree. A search only reads the compiled pattern, and
// the engine has no global state; every error is written once to standard
// error through re_report where it is found.
#ifndef ZELTA_REGEX_REGEXP_H
#define ZELTA_REGEX_REGEXP_H

// Result codes besides 0 (re_comp_w) and 1/0 (re_exec_w: match / no match).
constexpr int RE_ERR_ARGUMENT = -1;   // null argument, or not a compiled pattern
constexpr int RE_ERR_TOO_BIG = -2;    // program larger than RE_MAX_PROGRAM bytes
constexpr int RE_ERR_NO_SPACE = -3;   // an allocation failed
constexpr int RE_ERR_PAREN = -4;      // unterminated or unmatched ()
constexpr int RE_ERR_RANGE = -5;      // [] range whose first byte is above its last
constexpr int RE_ERR_BRACKET = -6;    // [] without its ]
constexpr int RE_ERR_REPEAT = -7;     // misplaced or empty-operand *, + or ?
constexpr int RE_ERR_BACKSLASH = -8;  // pattern ends with a backslash
constexpr int RE_ERR_TOO_DEEP = -9;   // a search needed more than its depth bound
constexpr int RE_ERR_BUDGET = -10;    // a search used up the caller's call budget
constexpr int RE_ERR_INTERNAL = -99;  // too many groups, or a damaged program

constexpr unsigned char RE_MAGIC = 156;  // first byte of every program
constexpr int RE_MAX_PROGRAM = 32766;    // largest program, in bytes
constexpr int RE_MAX_GROUPS = 255;       // groups a pattern may have
// Default depth bound of a search: pending choices and groups of its
// backtracking, kept on the heap (24 bytes each, so at most 6 MiB), not on
// the C stack. A search never holds more of them than the program has nodes
// times the text has positions; a pattern of 255 characters has at most
// about 600 nodes, so every such pattern on every name of up to 255
// characters (at most about 154,000) stays well inside.
constexpr int RE_MAX_DEPTH = 1 << 18;
// Call budget of a search of a pattern with a repetition whose operand
// holds \< or \> (when the caller sets none): failures inside such a
// repetition are not remembered, and nested ones could otherwise backtrack
// for exponential time. Tens of milliseconds; past it RE_ERR_BUDGET.
constexpr long RE_ASSERTION_LOOP_BUDGET = 1L << 22;

// Opcodes of the program's nodes. Each node is a 3-byte head (opcode, then
// the 15-bit offset of the next node, high byte first; 0 means none) and
// its operand, if it has one.
enum : unsigned char {
    RE_END = 0,          // end of the program: success
    RE_TEXT_START = 1,   // only at the start of the text
    RE_TEXT_END = 2,     // only at the end of the text
    RE_ANY = 3,          // any one character
    RE_IN_SET = 4,       // operand: terminated member string
    RE_NOT_IN_SET = 5,   // operand: terminated member string
    RE_BRANCH = 6,       // operand: the node chain of one alternative
    RE_BACK = 7,         // no test; the next link points backwards
    RE_LITERAL = 8,      // operand: terminated string
    RE_EMPTY = 9,        // matches the empty string
    RE_STAR = 10,        // operand: one simple node, 0 or more times
    RE_PLUS = 11,        // operand: one simple node, 1 or more times
    RE_CLASS = 12,       // operand: class index, or its complement
    RE_WORD_START = 13,  // a word character follows, none precedes
    RE_WORD_END = 14,    // no word character follows
    RE_OPEN_N = 20,      // operand: group number (10 and above)
    RE_OPEN = 20,        // RE_OPEN + n opens group n, 1 to 9
    RE_CLOSE_N = 30,     // operand: group number (10 and above)
    RE_CLOSE = 30,       // RE_CLOSE + n closes group n, 1 to 9
};

// Room of each literal search hint, with its terminator.
constexpr int RE_HINT_TEXT = 32;
// tag_regexp::literal_only: where the one literal of such a pattern must lie.
enum : char {
    RE_LITERAL_NONE = 0,      // the pattern is more than a literal
    RE_LITERAL_ANYWHERE = 1,  // abc
    RE_LITERAL_PREFIX = 2,    // ^abc
    RE_LITERAL_SUFFIX = 3,    // abc$
    RE_LITERAL_WHOLE = 4,     // ^abc$
};

// A compiled pattern: the record and its program in one block.
struct tag_regexp {
    int nsubexp;      // number of groups plus 1
    char first_char;  // every match begins with it; 0 when none is fixed
    char anchored;    // 1 when every match begins at the start of the text
    char* must_have;  // into program: a literal every match contains, or null
    int must_len;     // length of must_have

    // Further search hints, derived by the compiler for every pattern. Each
    // only rules out texts or start positions where no match can be, so a
    // search gives the same result with them as without.
    unsigned char start_bytes[32];  // bit b: a match may begin at a byte b (b 0: at the end)
    char start_anywhere;            // 1: no start byte is ruled out
    char start_at_text_start;       // 1: a match may begin at the text's start, whatever is there
    char start_chars[5];            // the start bytes other than 0 if at most 4, else ""
    char end_filter;  // 1: every match ends at the text's end, after a byte of end_bytes
    unsigned char end_bytes[32];  // bit b: the text's last byte may be b
    char literal_only;            // the pattern is the literal lead alone (RE_LITERAL_...)
    char lead[RE_HINT_TEXT];      // every match begins with it ("" when none is known)
    int lead_len;
    char need[RE_HINT_TEXT];  // every match contains it ("" when none beyond lead and suffix)
    int need_len;
    char suffix[RE_HINT_TEXT];  // every text with a match ends with it ("" when none is known)
    int suffix_len;

    // Program offsets of the first and one past the last byte of the
    // repetitions whose operand holds \< or \> (0, 0: none). Only there
    // may an iteration take no character, which ends its repetition.
    unsigned short assertion_loops_start;
    unsigned short assertion_loops_end;

    char program[1];  // RE_MAGIC, then the nodes (the block extends past here)
};

// One entry of a search's result array; -1 when not set.
struct regmatch {
    int start_offset;
    int end_offset;
};

// Compiles pattern. On success stores a new compiled pattern in *out and
// returns 0; otherwise returns a negative code, leaves *out unchanged and
// allocates nothing.
int re_comp_w(tag_regexp** out, const char* pattern);

// Searches text for the first match: 1 on a match, 0 when there is none, a
// negative code for bad arguments, a damaged program, or a search that
// would need more than RE_MAX_DEPTH pending steps (only texts far longer
// than a file name can). When matches is not null and nmatch > 0, entry 0
// receives the whole match and entries 1 to nmatch - 1 the groups (-1, -1
// for a group that took no part; a group inside a repetition reports its
// last iteration); without a match every entry is -1, -1.
int re_exec_w(tag_regexp* re, const char* text, int nmatch, regmatch* matches);

// Knobs of one search, for tests and measurements. re_exec_w uses the
// defaults. Whatever the knobs, a search that ends with 0 or 1 gives the
// same result and offsets as plain backtracking.
struct ReExecOptions {
    bool use_hints = true;          // the further search hints of tag_regexp
    bool remember_failures = true;  // skip (node, position) pairs known to fail
    int max_depth = RE_MAX_DEPTH;   // pending-step bound; past it RE_ERR_TOO_DEEP
    long remember_after = 64;       // calls made before failures are remembered
    long max_calls = 0;             // > 0: past this many calls RE_ERR_BUDGET
    long calls = 0;                 // out: runs of the matcher started
    int deepest = 0;                // out: most pending steps at once
};
int re_exec_w_options(tag_regexp* re, const char* text, int nmatch, regmatch* matches,
                      ReExecOptions* options);

#endif
