// Packing and unpacking time and archive size of the archive facade, side by
// side with the system's "zip -9" and "unzip", on the same 200 MB of mixed
// files made here: log-like text, random bytes, a table of numbers, and
// 20000 small files. Every figure is the best of --reps runs (default 3),
// with the files in the page cache.
//
//   build/bench/zip_bench [--reps N] [--dir PARENT]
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
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "zip/zelta_zip.h"

namespace {

using bench::file_size;
using bench::Rng;
using bench::seconds;
using bench::shell;
using bench::write_all;

// Makes the 200 MB of input under dir/in; returns the file names (relative to dir).
std::vector<std::string> make_inputs(const std::string& dir) {
    std::vector<std::string> names;
    Rng rng;
    mkdir((dir + "/in").c_str(), 0755);
    mkdir((dir + "/in/small").c_str(), 0755);
    char line[256];
    // 80 MB of log-like text in four files.
    for (int f = 0; f < 4; f++) {
        std::string text;
        text.reserve(20 << 20);
        // The loop tests the size before adding a line, so each file passes 20 MB (20,971,520
        // bytes) by less than one line. The step count i restarts with each file, and with it the
        // clock: step 3661 is stamped 13:01:01.
        for (long i = 0; text.size() < (20u << 20); i++) {
            uint64_t r = rng.next();
            // The varying fields stay in narrow ranges: energy runs from -1234.5 to -1134.501, and
            // residual is the top 24 bits of r scaled to at most about 1.68e-5. About one line in
            // eight says "converging".
            snprintf(line, sizeof line,
                     "2026-12-22 13:%02d:%02d step %ld energy=%.6f residual=%.3e status=%s\n",
                     int(i / 60 % 60), int(i % 60), i, -1234.5 + double(r % 100000) / 1000.0,
                     double(r >> 40) * 1e-12, (r & 7) ? "ok" : "converging");
            text += line;
        }
        names.push_back("in/log" + std::to_string(f) + ".txt");
        write_all(dir + "/" + names.back(), text);
    }
    // 60 MB of random bytes in two files.
    for (int f = 0; f < 2; f++) {
        std::string data(30 << 20, '\0');
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t r = rng.next();
            memcpy(&data[i], &r, 8);
        }
        names.push_back("in/random" + std::to_string(f) + ".bin");
        write_all(dir + "/" + names.back(), data);
    }
    // 40 MB of doubles: a smooth field with noise in the low bits.
    {
        std::string data(40 << 20, '\0');
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            // i is a byte offset, so neighbouring values are 8e-5 radians apart on the sine. The
            // noise stays below 1e-6 against an amplitude of 1000, so it disturbs only the low
            // bits of each double.
            double v = std::sin(double(i) * 1e-5) * 1000.0 + double(rng.next() % 1000) * 1e-9;
            memcpy(&data[i], &v, 8);
        }
        names.push_back("in/field.dat");
        write_all(dir + "/" + names.back(), data);
    }
    // 20000 small files of about 1 KB (20 MB).
    for (int f = 0; f < 20000; f++) {
        std::string text;
        // The text's length before each line serves as the parameter number, so no name repeats
        // within a file. A line has at most 19 characters here, which puts the files between 1000
        // and 1018 bytes.
        while (text.size() < 1000) {
            snprintf(line, sizeof line, "param_%d = %llu\n", int(text.size()),
                     static_cast<unsigned long long>(rng.next() % 1000000));
            text += line;
        }
        char name[64];
        snprintf(name, sizeof name, "in/small/s%05d.cfg", f);
        names.push_back(name);
        write_all(dir + "/" + names.back(), text);
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 3;
    std::string parent = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    // Options are read in pairs: a last word without a value is ignored, and so is an unknown
    // pair. A count of 0 or one that is not a number becomes 1, which best() needs to return a
    // real time.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--reps")) reps = std::max(1, atoi(argv[i + 1]));
        if (!strcmp(argv[i], "--dir")) parent = argv[i + 1];
    }
    if (!bench::have_zip_tools("zip_bench")) return 1;
    std::string dir = bench::enter_temp_dir(parent, "zip-bench");
    if (dir.empty()) return 1;

    printf("making the input in %s ...\n", dir.c_str());
    std::vector<std::string> names = make_inputs(dir);
    long long total = 0;
    for (const std::string& n : names) total += file_size(n);
    std::string list;
    for (const std::string& n : names) list += n + "\n";
    // One name per line is the form in which "zip -@" reads its list from standard input. The
    // names are relative, so the commands below must run in the directory that holds "in".
    write_all("names.txt", list);
    printf("input: %zu files, %.1f MB\n\n", names.size(), double(total) / 1e6);

    // Only work is timed; prepare runs before each repetition, off the clock. The minimum is kept
    // because other load on the machine can only lengthen a run.
    auto best = [&](const std::function<void()>& prepare, const std::function<void()>& work) {
        double t = 1e30;
        for (int i = 0; i < reps; i++) {
            prepare();
            t = std::min(t, seconds(work));
        }
        return t;
    };
    auto no_prep = [] {};

    double pack_ours = best(no_prep, [&] {
        if (zelta_zip(ZIP_PACK, "ours.zip", &names) != 0) exit(1);
    });
    // zip would update an existing archive instead of building a new one, so the old one is
    // deleted before each run. With -j the directories are dropped from the stored names, which
    // works only because no two inputs share a base name.
    double pack_sys =
        best([] { unlink("sys.zip"); }, [] { shell("zip -9 -j -q sys.zip -@ < names.txt"); });
    long long size_ours = file_size("ours.zip"), size_sys = file_size("sys.zip");

    // Removing the previous output is left out of the timing, and each unpacking then has to
    // create its directory and files anew.
    auto clean_out = [] { shell("rm -rf out"); };
    double unpack_ours_ours = best(clean_out, [] {
        std::vector<std::string> target{"out"};
        if (zelta_zip(ZIP_UNPACK, "ours.zip", &target) != 0) exit(1);
    });
    double unpack_ours_sys = best(clean_out, [] {
        std::vector<std::string> target{"out"};
        if (zelta_zip(ZIP_UNPACK, "sys.zip", &target) != 0) exit(1);
    });
    double unpack_sys_ours = best(clean_out, [] { shell("unzip -q -o ours.zip -d out"); });
    double unpack_sys_sys = best(clean_out, [] { shell("unzip -q -o sys.zip -d out"); });
    // out still holds the files of the last timed run, so it is removed first; otherwise a file
    // missing from our archive would go unnoticed. The steps are joined by &&, so a failed
    // unpacking counts as a difference too.
    bool same = shell(
                    "rm -rf out && unzip -q -o ours.zip -d out && mkdir out2 && cd out2 && "
                    "unzip -q ../sys.zip && cd .. && diff -r out out2 >/dev/null") == 0;

    printf("%-28s %14s %14s\n", "", "zelta_zip", "zip -9/unzip");
    printf("%-28s %12.2f s %12.2f s\n", "pack", pack_ours, pack_sys);
    printf("%-28s %11.2f MB %11.2f MB\n", "archive size", size_ours / 1e6, size_sys / 1e6);
    printf("%-28s %13.1f%% %13.1f%%\n", "ratio", 100.0 * size_ours / total,
           100.0 * size_sys / total);
    printf("%-28s %12.2f s %12.2f s\n", "unpack our archive", unpack_ours_ours, unpack_sys_ours);
    printf("%-28s %12.2f s %12.2f s\n", "unpack zip's archive", unpack_ours_sys, unpack_sys_sys);
    printf("\nboth archives hold the same files: %s  (best of %d runs)\n", same ? "yes" : "NO",
           reps);

    // The process leaves the directory before deleting it, so that the shell starts in one that
    // still exists.
    if (chdir("/") == 0) shell("rm -rf '" + dir + "'");
    // The exit status reports only whether the contents agree; the times do not affect it.
    return same ? 0 : 1;
}
