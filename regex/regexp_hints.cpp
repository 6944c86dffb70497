#include "regex/regexp_hints.h"

#include <cstdint>
#include <cstring>

#include "regex/regexp_memory.h"
#include "regex/regexp_program.h"

using namespace regexp_program;

namespace regexp_hints {

namespace {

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

}  // namespace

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

}  // namespace regexp_hints
