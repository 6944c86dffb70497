// Packing time and archive size, side by side with the system's
// "zip -q -j -9", on a corpus made here (about 260 MB in 2,000 files: logs,
// random bytes, doubles as text in two layouts, many small files), and the
// thread scaling of our packing on that corpus and on one big member.
// Every figure is the best of --reps runs, with the files in the page cache.
//
//   build/bench/pack_bench [--threads N] [--scale F] [--big-mb M] [--reps R] [--dir PARENT]
//                          [--keep 1]
//
// --threads: the parallel run's threads (default 8); --scale: the corpus
// scaled by F (default 1, e.g. 0.1 for a quick run); --big-mb: the big
// member's size in MB (default 1024; 0 leaves it out); --keep 1: the files
// stay in the directory named at the start.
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
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "zip/zelta_zip.h"

namespace {

using bench::file_size;
using bench::Rng;
using bench::seconds;
using bench::shell;
using bench::write_all;

// Content generators: each appends about `bytes` bytes of one kind.
void append_log(std::string& s, size_t bytes, Rng& rng) {
    char line[256];
    size_t end = s.size() + bytes;
    for (long i = 0; s.size() < end; i++) {
        uint64_t r = rng.next();
        snprintf(line, sizeof line,
                 "2026-12-22 13:%02d:%02d step %ld energy=%.6f residual=%.3e status=%s\n",
                 int(i / 60 % 60), int(i % 60), i, -1234.5 + double(r % 100000) / 1000.0,
                 double(r >> 40) * 1e-12, (r & 7) ? "ok" : "converging");
        s += line;
    }
}

void append_random(std::string& s, size_t bytes, Rng& rng) {
    size_t start = s.size();
    s.resize(start + bytes);
    for (size_t i = start; i + 8 <= s.size(); i += 8) {
        uint64_t r = rng.next();
        memcpy(&s[i], &r, 8);
    }
}

// A smooth field with noise, as comma-separated text.
void append_field_csv(std::string& s, size_t bytes, Rng& rng) {
    char line[128];
    size_t end = s.size() + bytes;
    for (long i = 0; s.size() < end; i++) {
        double x = double(i) * 1e-4;
        snprintf(line, sizeof line, "%ld,%.6f,%.6f\n", i, std::sin(x) * 1000.0,
                 std::sin(x) * 1000.0 + double(rng.next() % 1000) * 1e-3);
        s += line;
    }
}

void append_double_text(std::string& s, size_t bytes, Rng& rng) {
    char line[128];
    size_t end = s.size() + bytes;
    for (long i = 0; s.size() < end; i++) {
        double x = double(i) * 1e-3;
        snprintf(line, sizeof line, "%.9e %.9e %.9e\n", x, std::cos(x) * 1e3,
                 double(rng.next() % 1000000) * 1e-6);
        s += line;
    }
}

void append_config(std::string& s, size_t bytes, Rng& rng) {
    char line[128];
    size_t end = s.size() + bytes;
    while (s.size() < end) {
        snprintf(line, sizeof line, "param_%d = %llu\n", int(s.size() % 997),
                 static_cast<unsigned long long>(rng.next() % 1000000));
        s += line;
    }
}

// The corpus in dir/in; returns the file names (relative to dir).
std::vector<std::string> make_corpus(const std::string& dir, double scale) {
    std::vector<std::string> names;
    Rng rng;
    mkdir((dir + "/in").c_str(), 0755);
    auto mb = [scale](double n) { return static_cast<size_t>(n * scale * 1e6); };
    auto put = [&](const std::string& name, const std::string& data) {
        names.push_back("in/" + name);
        write_all(dir + "/" + names.back(), data);
    };
    std::string s;
    for (int f = 0; f < 6; f++) {  // 120 MB of logs
        s.clear();
        append_log(s, mb(20), rng);
        put("log" + std::to_string(f) + ".txt", s);
    }
    for (int f = 0; f < 2; f++) {  // 50 MB of random bytes
        s.clear();
        append_random(s, mb(25), rng);
        put("random" + std::to_string(f) + ".bin", s);
    }
    s.clear();  // 30 MB of doubles as comma-separated text
    append_field_csv(s, mb(30), rng);
    put("field.csv", s);
    s.clear();  // 30 MB of doubles as text, in columns
    append_double_text(s, mb(30), rng);
    put("table.txt", s);
    // 1,990 small files of 0.5 to 30 KB (about 30 MB).
    for (int f = 0; f < 1990; f++) {
        s.clear();
        size_t bytes = static_cast<size_t>((500 + rng.next() % 29500) * scale);
        if (f % 3 == 0) {
            append_log(s, bytes, rng);
        } else {
            append_config(s, bytes, rng);
        }
        char name[64];
        snprintf(name, sizeof name, "s%04d.cfg", f);
        put(name, s);
    }
    return names;
}

// One member of `mb` MB: the corpus's kinds in turns of 16 MB.
std::string make_big(const std::string& dir, size_t mb) {
    Rng rng;
    std::string path = dir + "/big.dat";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return "";
    std::string s;
    for (size_t done = 0, turn = 0; done < mb; done += 16, turn++) {
        s.clear();
        size_t bytes = std::min<size_t>(16, mb - done) * 1000000;
        switch (turn % 5) {
            case 0:
            case 1:
                append_log(s, bytes, rng);
                break;
            case 2:
                append_field_csv(s, bytes, rng);
                break;
            case 3:
                append_double_text(s, bytes, rng);
                break;
            default:
                append_random(s, bytes / 4, rng);
                append_config(s, bytes - bytes / 4, rng);
        }
        fwrite(s.data(), 1, s.size(), f);
    }
    fclose(f);
    return "big.dat";
}

bool same_bytes(const std::string& a, const std::string& b) {
    return shell("cmp -s '" + a + "' '" + b + "'") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 1;
    int threads = 8;
    double scale = 1.0;
    long big_mb = 1024;
    bool keep = false;
    std::string parent = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--reps")) reps = std::max(1, atoi(argv[i + 1]));
        if (!strcmp(argv[i], "--threads")) threads = std::max(1, atoi(argv[i + 1]));
        if (!strcmp(argv[i], "--scale")) scale = std::max(0.001, atof(argv[i + 1]));
        if (!strcmp(argv[i], "--big-mb")) big_mb = std::max(0L, atol(argv[i + 1]));
        if (!strcmp(argv[i], "--dir")) parent = argv[i + 1];
        if (!strcmp(argv[i], "--keep")) keep = atoi(argv[i + 1]) != 0;
    }
    if (!bench::have_zip_tools("pack_bench")) return 1;
    std::string dir = bench::enter_temp_dir(parent, "pack-bench");
    if (dir.empty()) return 1;

    printf("making the corpus in %s ...\n", dir.c_str());
    std::vector<std::string> names = make_corpus(dir, scale);
    long long total = 0;
    for (const std::string& n : names) total += file_size(n);
    std::string list;
    for (const std::string& n : names) list += n + "\n";
    write_all("names.txt", list);
    printf("corpus: %zu files, %.1f MB; %u cores online\n\n", names.size(), double(total) / 1e6,
           std::thread::hardware_concurrency());

    auto best = [&](const std::function<void()>& work) {
        double t = 1e30;
        for (int i = 0; i < reps; i++) t = std::min(t, seconds(work));
        return t;
    };
    auto pack = [](const char* zip, const std::vector<std::string>& files, int n) {
        return [zip, &files, n] {
            PackOptions options;
            options.threads = n;
            if (zelta_zip_pack(zip, &files, options) != 0) exit(1);
        };
    };
    bool ok = true;

    double t_zip = best([] {
        unlink("sys.zip");
        shell("zip -q -j -9 sys.zip -@ < names.txt");
    });
    double t_one = best(pack("one.zip", names, 1));
    double t_many = best(pack("many.zip", names, threads));
    long long s_zip = file_size("sys.zip"), s_one = file_size("one.zip");
    bool same = same_bytes("one.zip", "many.zip");
    bool tested = shell("unzip -tq one.zip >/dev/null") == 0;
    ok = ok && same && tested;

    printf("corpus                          %12s %12s %12s\n", "zip -9", "ours, 1", "ours, N");
    printf("  threads                       %12d %12d %12d\n", 1, 1, threads);
    printf("  time                          %10.2f s %10.2f s %10.2f s\n", t_zip, t_one, t_many);
    printf("  size                          %9.2f MB %9.2f MB\n", s_zip / 1e6, s_one / 1e6);
    printf("  ours, 1 thread / zip -9       time %.2fx (goal <= 0.6), size %.3fx (goal <= 0.95)\n",
           t_one / t_zip, double(s_one) / double(s_zip));
    printf(
        "  ours, %d threads               %.2fx faster than 1 thread (goal >= 6); same bytes: %s;"
        " unzip -t: %s\n\n",
        threads, t_one / t_many, same ? "yes" : "NO", tested ? "ok" : "FAILED");

    if (big_mb > 0) {
        printf("making one member of %ld MB ...\n", big_mb);
        std::vector<std::string> big{make_big(dir, static_cast<size_t>(big_mb))};
        double b_one = best(pack("big1.zip", big, 1));
        double b_many = best(pack("bigN.zip", big, threads));
        bool big_same = same_bytes("big1.zip", "bigN.zip");
        bool big_tested = shell("unzip -tq big1.zip >/dev/null") == 0;
        ok = ok && big_same && big_tested;
        printf("one member of %ld MB             %12s %12s\n", big_mb, "ours, 1", "ours, N");
        printf("  time                          %12s %10.2f s %10.2f s\n", "", b_one, b_many);
        printf("  size                          %12s %9.2f MB\n", "", file_size("big1.zip") / 1e6);
        printf(
            "  ours, %d threads               %.2fx faster than 1 thread (goal >= 4); same bytes: "
            "%s;"
            " unzip -t: %s\n",
            threads, b_one / b_many, big_same ? "yes" : "NO", big_tested ? "ok" : "FAILED");
    }
    printf("\n(best of %d runs)\n", reps);

    if (!keep && chdir("/") == 0) shell("rm -rf '" + dir + "'");
    return ok ? 0 : 1;
}
