// Unpacking time of the archive facade beside the system's "unzip -oq", on
// two archives made here with the system's zip: a mixed corpus of about
// 260 MB in 2,000 files (logs, random bytes, numbers as text, many small
// files) and 30,000 files of 0.2-2 KB. Each figure is the best of --reps
// runs (default 5), the two programs taking turns, into a fresh directory,
// with the archive in the page cache. With --strace it also counts, with
// "strace -c", the system calls of one unpacking of each archive.
//
//   build/bench/zip_unpack_bench [--reps N] [--dir PARENT] [--strace]
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "zip/zelta_zip.h"

namespace {

using bench::Rng;
using bench::seconds;
using bench::shell;
using bench::write_all;

// Runs argv without a shell; its exit status.
int run(const std::vector<const char*>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const char* a : argv) args.push_back(const_cast<char*>(a));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string log_text(Rng& rng, size_t size) {
    std::string text;
    text.reserve(size + 256);
    char line[256];
    for (long i = 0; text.size() < size; i++) {
        uint64_t r = rng.next();
        snprintf(line, sizeof line,
                 "2026-12-22 13:%02d:%02d step %ld energy=%.6f residual=%.3e status=%s\n",
                 int(i / 60 % 60), int(i % 60), i, -1234.5 + double(r % 100000) / 1000.0,
                 double(r >> 40) * 1e-12, (r & 7) ? "ok" : "converging");
        text += line;
    }
    return text;
}

// The mixed corpus, about 260 MB in 2,000 files, under dir.
void make_mixed(const std::string& dir) {
    Rng rng;
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/small").c_str(), 0755);
    for (int f = 0; f < 10; f++) {  // 100 MB of logs
        write_all(dir + "/log" + std::to_string(f) + ".txt", log_text(rng, 10 << 20));
    }
    for (int f = 0; f < 4; f++) {  // 60 MB of random bytes
        std::string data(15 << 20, '\0');
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t r = rng.next();
            memcpy(&data[i], &r, 8);
        }
        write_all(dir + "/random" + std::to_string(f) + ".bin", data);
    }
    for (int f = 0; f < 4; f++) {  // 60 MB of doubles as text
        std::string text;
        char line[64];
        for (long i = 0; text.size() < (15u << 20); i++) {
            snprintf(line, sizeof line, "%.17g\n",
                     double(i) * 0.001 + double(rng.next() % 1000000) * 1e-9);
            text += line;
        }
        write_all(dir + "/field" + std::to_string(f) + ".txt", text);
    }
    for (int f = 0; f < 1982; f++) {  // 40 MB of small files, 1-40 KB
        char name[64];
        snprintf(name, sizeof name, "/small/s%04d.log", f);
        write_all(dir + name, log_text(rng, 1024 + rng.next() % (39 << 10)));
    }
}

// 30,000 files of 0.2-2 KB in ten directories, under dir.
void make_small(const std::string& dir) {
    Rng rng;
    mkdir(dir.c_str(), 0755);
    char line[128];
    for (int d = 0; d < 10; d++) {
        std::string sub = dir + "/d" + std::to_string(d);
        mkdir(sub.c_str(), 0755);
        for (int f = 0; f < 3000; f++) {
            size_t size = 200 + rng.next() % 1800;
            std::string text;
            while (text.size() < size) {
                snprintf(line, sizeof line, "param_%d = %llu\n", int(text.size()),
                         static_cast<unsigned long long>(rng.next() % 1000000));
                text += line;
            }
            text.resize(size);
            write_all(sub + "/f" + std::to_string(f) + ".cfg", text);
        }
    }
}

struct Figures {
    double ours = 1e30;
    double unzip = 1e30;
};

Figures compare(const std::string& archive, int reps) {
    Figures best;
    for (int i = 0; i < reps; i++) {
        shell("rm -rf out");
        best.unzip = std::min(best.unzip, seconds([&] {
                                  if (run({"unzip", "-oq", archive.c_str(), "-d", "out"}) != 0)
                                      exit(1);
                              }));
        shell("rm -rf out");
        best.ours = std::min(best.ours, seconds([&] {
                                 std::vector<std::string> target{"out"};
                                 if (zelta_zip(ZIP_UNPACK, archive, &target) != 0) exit(1);
                             }));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    bool trace = false;
    std::string parent = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    if (argc == 3 && !strcmp(argv[1], "--unpack-only")) {
        std::vector<std::string> target{"out"};
        return zelta_zip(ZIP_UNPACK, argv[2], &target) == 0 ? 0 : 1;
    }
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::max(1, atoi(argv[++i]));
        } else if (!strcmp(argv[i], "--dir") && i + 1 < argc) {
            parent = argv[++i];
        } else if (!strcmp(argv[i], "--strace")) {
            trace = true;
        }
    }
    if (!bench::have_zip_tools("zip_unpack_bench")) return 1;
    std::string dir = bench::enter_temp_dir(parent, "zip-unpack-bench");
    if (dir.empty()) return 1;

    printf("making the archives in %s ...\n", dir.c_str());
    fflush(stdout);
    make_mixed("mixed");
    make_small("small");
    if (shell("cd mixed && zip -qr ../mixed.zip . && cd ../small && zip -qr ../small.zip . && "
              "cd .. && rm -rf mixed small") != 0) {
        return 1;
    }
    shell("cat mixed.zip small.zip > /dev/null");

    bool same = true;
    const char* archives[] = {"mixed.zip", "small.zip"};
    const char* labels[] = {"mixed corpus, 2,000 files", "30,000 files of 0.2-2 KB"};
    printf("\n%-28s %12s %12s %8s\n", "unpack", "zelta_zip", "unzip -oq", "ratio");
    for (int a = 0; a < 2; a++) {
        Figures f = compare(archives[a], reps);
        printf("%-28s %10.3f s %10.3f s %7.2fx\n", labels[a], f.ours, f.unzip, f.ours / f.unzip);
        fflush(stdout);
        same = same && shell(std::string("rm -rf out ref && unzip -oq ") + archives[a] +
                             " -d ref && mkdir out") == 0;
        std::vector<std::string> target{"out"};
        same = same && zelta_zip(ZIP_UNPACK, archives[a], &target) == 0 &&
               shell("diff -r out ref > /dev/null") == 0;
    }
    printf("\nboth unpack the same files: %s  (best of %d runs)\n", same ? "yes" : "NO", reps);
    if (trace && shell("command -v strace > /dev/null") == 0) {
        // This program again, unpacking one archive once, under strace.
        for (const char* a : archives) {
            shell("rm -rf out");
            std::string cmd = std::string("strace -c -o strace.txt /proc/") +
                              std::to_string(getpid()) + "/exe --unpack-only " + a;
            shell(cmd);
            printf("\nsystem calls of one unpacking of %s:\n", a);
            fflush(stdout);
            shell("head -22 strace.txt");
        }
    }
    if (chdir("/") == 0) shell("rm -rf '" + dir + "'");
    return same ? 0 : 1;
}
