// Names matched per second by the output-file pattern engine, side by side
// with the C library's regexec (POSIX extended) and std::regex on the same
// patterns and the same 10,000 file names; then the latency of patterns that
// take plain backtracking exponential time on 250-character names.
#include <regex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "regex/regexp.h"
#include "regex/regexp_memory.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A slot directory's worth of names: task outputs, logs, checkpoints,
// the runtime's own files.
std::vector<std::string> file_names() {
    const char* stems[] = {"out", "result", "log", "frame", "checkpoint", "input", "core", "tmp"};
    const char* exts[] = {".txt", ".dat", ".out", ".png", ".zip", "", ".log", ".tar.gz"};
    std::vector<std::string> names = {
        "job.xml",        "init_data.xml",          "stderr.txt",
        "zelta_lockfile", "wrapper_checkpoint.txt", "initial_file_list"};
    unsigned x = 12345;
    while (names.size() < 10000) {
        x = x * 1103515245u + 12345u;
        char buf[64];
        // One name in four has no "_" between stem and number (log7.txt).
        snprintf(buf, sizeof buf, (x >> 24) % 4 == 0 ? "%s%0*u%s" : "%s_%0*u%s",
                 stems[(x >> 8) % 8], static_cast<int>(1 + (x >> 12) % 5), (x >> 16) % 100000,
                 exts[(x >> 20) % 8]);
        names.push_back(buf);
    }
    return names;
}

struct Pattern {
    const char* ours;
    const char* posix;  // the same selection in POSIX extended and ECMAScript syntax
};

// The rate of one slice of about 50 ms.
template <class F>
double names_per_second(const std::vector<std::string>& names, F match, int* count) {
    int rounds = 0;
    double start = now(), elapsed = 0;
    do {
        int n = 0;
        for (const std::string& name : names) n += match(name.c_str());
        *count = n;
        rounds++;
        elapsed = now() - start;
    } while (elapsed < 0.05);
    return rounds * static_cast<double>(names.size()) / elapsed;
}

template <class F>
double microseconds_per_call(F call) {
    int rounds = 0;
    double start = now(), elapsed = 0;
    do {
        call();
        rounds++;
        elapsed = now() - start;
    } while (elapsed < 0.2);
    return elapsed / rounds * 1e6;
}

}  // namespace

int main() {
    std::vector<std::string> names = file_names();
    const Pattern patterns[] = {
        {"[.](zip|gz)$", "[.](zip|gz)$"},
        {"^(log|out|err)[0-9]*\\.txt$", "^(log|out|err)[0-9]*\\.txt$"},
        {"(out|result)_[0-9]*\\.(txt|dat)$", "(out|result)_[0-9]*\\.(txt|dat)$"},
        {"\\.out$", "\\.out$"},
        {"checkpoint", "checkpoint"},
        {"^log", "^log"},
        {"^result_[0-9]+\\.dat$", "^result_[0-9]+\\.dat$"},
        {"frame_\\d+\\.png", "frame_[0-9]+\\.png"},
        {".*", ".*"},
    };
    printf("names matched per second, %zu file names\n", names.size());
    printf("%-36s %8s %12s %12s %12s %8s %8s\n", "pattern", "matches", "re_exec_w", "regexec",
           "std::regex", "/regexec", "/std");
    for (const Pattern& p : patterns) {
        tag_regexp* re = nullptr;
        if (re_comp_w(&re, p.ours) != 0) return 1;
        regex_t posix;
        if (regcomp(&posix, p.posix, REG_EXTENDED) != 0) return 1;
        std::regex cxx(p.posix, std::regex::extended);

        // The three take turns, slice by slice, and each keeps its best
        // slice: on a shared machine a burst of load then hurts all three
        // alike, not the one that happened to run.
        int ours_count = 0, posix_count = 0, cxx_count = 0;
        double ours = 0, libc = 0, stdre = 0;
        for (int slice = 0; slice < 7; slice++) {
            ours = std::max(ours, names_per_second(
                                      names,
                                      [&](const char* s) {
                                          regmatch m[1];
                                          return re_exec_w(re, s, 1, m) == 1 ? 1 : 0;
                                      },
                                      &ours_count));
            libc = std::max(libc, names_per_second(
                                      names,
                                      [&](const char* s) {
                                          regmatch_t m[1];
                                          return regexec(&posix, s, 1, m, 0) == 0 ? 1 : 0;
                                      },
                                      &posix_count));
            stdre = std::max(stdre, names_per_second(
                                        names,
                                        [&](const char* s) {
                                            std::cmatch m;
                                            return std::regex_search(s, m, cxx) ? 1 : 0;
                                        },
                                        &cxx_count));
        }
        printf("%-36s %8d %12.0f %12.0f %12.0f %7.1fx %7.1fx%s\n", p.ours, ours_count, ours, libc,
               stdre, ours / libc, ours / stdre,
               ours_count == posix_count && ours_count == cxx_count ? "" : "  (counts differ)");
        regfree(&posix);
        re_cfree(re);
    }

    // Exponential for plain backtracking; std::regex is left out here, as
    // its recursive matcher would not finish (or overflow its stack).
    std::string as(249, 'a');
    struct Hard {
        const char* pattern;
        std::string name;
    } hard[] = {
        {"^(a+)+$", as + "!"},
        {"(a|aa)+b", as + "a"},
        {"(a|aa)+b", "b" + as},
        {"(a|aa)+$", as + "a"},
    };
    printf("\nlatency on 250-character names\n");
    printf("%-12s %-14s %6s %12s %12s %12s\n", "pattern", "name", "result", "re_exec_w", "calls",
           "regexec");
    for (const Hard& h : hard) {
        tag_regexp* re = nullptr;
        if (re_comp_w(&re, h.pattern) != 0) return 1;
        regex_t posix;
        if (regcomp(&posix, h.pattern, REG_EXTENDED) != 0) return 1;
        int result = 0;
        ReExecOptions options;
        double ours = microseconds_per_call([&] {
            regmatch m[1];
            result = re_exec_w_options(re, h.name.c_str(), 1, m, &options);
        });
        double libc = microseconds_per_call([&] {
            regmatch_t m[1];
            regexec(&posix, h.name.c_str(), 1, m, 0);
        });
        std::string shown = h.name.substr(0, 3) + "..." + h.name.substr(h.name.size() - 2);
        printf("%-12s %-14s %6d %10.1fus %12ld %10.1fus\n", h.pattern, shown.c_str(), result, ours,
               options.calls, libc);
        regfree(&posix);
        re_cfree(re);
    }
    return 0;
}
