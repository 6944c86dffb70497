// Packing time and archive size, side by side with the system's
// "zip -q -j -9", at one thread on four corpora:
//   mixed    - made here, about 260 MB in 2,000 files: logs, random bytes,
//              doubles as text in two layouts, many small files;
//   runs     - log text whose lines repeat in runs of 20 to 80, as
//              simulation codes print them (about 130 MB);
//   system   - about 300 MB of the machine's own files: headers from
//              /usr/include, shared libraries, already-compressed files;
//   doubles  - binary arrays of doubles, as checkpoints and result files
//              hold them: smooth fields with noise in the low bits, integer
//              grids and sparse fields (about 150 MB);
// then the thread scaling of our packing on the mixed corpus and on one big
// member. Every figure is the best of --reps runs, with the files in the
// page cache.
//
//   build/bench/pack_bench [--threads N] [--scale F] [--big-mb M] [--reps R] [--dir PARENT]
//                          [--keep 1] [--levels 1]
//
// --threads: the parallel run's threads (default 8); --scale: the made
// corpora scaled by F (default 1, e.g. 0.1 for a quick run); --big-mb: the
// big member's size in MB (default 1024; 0 leaves it out); --keep 1: the
// files stay in the directory named at the start; --levels 1: instead, for
// each corpus, the time and size of every libdeflate level on its 1 MiB
// pieces in memory, one thread (what the packing rule was chosen from).
#include <libdeflate.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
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

// The mixed corpus in dir/in; returns the file names (relative to dir).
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

// Log text whose lines repeat in runs of 20 to 80 (a solver printing the
// same state until it changes), in dir/runs; returns the names.
std::vector<std::string> make_runs(const std::string& dir, double scale) {
    std::vector<std::string> names;
    Rng rng;
    mkdir((dir + "/runs").c_str(), 0755);
    char line[256];
    for (int f = 0; f < 8; f++) {
        std::string s;
        size_t bytes = static_cast<size_t>(16.5e6 * scale);
        for (long step = 0; s.size() < bytes; step++) {
            uint64_t r = rng.next();
            snprintf(line, sizeof line,
                     "[rank %d] iter %ld dt=%.4e T=%.5f P=%.5e residual=%.3e %s\n", int(r % 64),
                     step, double(r >> 44) * 1e-9, 300.0 + double(r % 10000) / 100.0,
                     double(r >> 20 & 0xFFFFF) * 1e-3, double(r >> 40) * 1e-12,
                     (r & 3) ? "converging" : "stalled");
            size_t run = 20 + rng.next() % 61;
            for (size_t k = 0; k < run && s.size() < bytes; k++) s += line;
        }
        names.push_back("runs/run" + std::to_string(f) + ".log");
        write_all(dir + "/" + names.back(), s);
    }
    return names;
}

// About 300 MB of the machine's own files, copied into dir/system under
// unique names (bare names must not repeat): headers, shared libraries and
// already-compressed files, each kind up to its share, in sorted order.
std::vector<std::string> make_system(const std::string& dir, double scale) {
    std::vector<std::string> names;
    mkdir((dir + "/system").c_str(), 0755);
    struct Kind {
        const char* find;  // a find command listing the candidates
        double mb;
    };
    const Kind kinds[] = {
        {"find /usr/include -type f -size +0 | sort", 120},
        {"find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -size +0 | sort", 125},
        {"find /usr/share /usr/lib -type f -size +0 \\( -name '*.gz' -o -name '*.xz' -o -name "
         "'*.bz2' -o -name '*.zst' -o -name '*.png' -o -name '*.jpg' -o -name '*.jar' -o -name "
         "'*.zip' \\) | sort",
         60},
    };
    int n = 0;
    for (const Kind& k : kinds) {
        FILE* list = popen(k.find, "re");
        if (!list) continue;
        char path[4096];
        double budget = k.mb * 1e6 * scale;
        while (budget > 0 && fgets(path, sizeof path, list)) {
            path[strcspn(path, "\n")] = 0;
            struct stat st;
            // Files up to 16 MB that fit the share, so that no single one dominates.
            if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 16000000 ||
                double(st.st_size) > budget) {
                continue;
            }
            const char* base = strrchr(path, '/');
            char number[16];
            snprintf(number, sizeof number, "%05d_", n++);
            std::string name = std::string("system/") + number + (base ? base + 1 : path);
            if (shell(std::string("cp '") + path + "' '" + dir + "/" + name + "' 2>/dev/null") !=
                0) {
                continue;
            }
            names.push_back(name);
            budget -= double(st.st_size);
        }
        pclose(list);
    }
    return names;
}

// Binary arrays of doubles, in dir/doubles: smooth fields with noise in the
// low bits, integer-valued grids, and sparse fields (mostly zeros).
std::vector<std::string> make_doubles(const std::string& dir, double scale) {
    std::vector<std::string> names;
    Rng rng;
    mkdir((dir + "/doubles").c_str(), 0755);
    size_t count = static_cast<size_t>(12.5e6 * scale / 8) * 8 / 8;
    for (int f = 0; f < 12; f++) {
        std::string s(count * 8, '\0');
        for (size_t i = 0; i < count; i++) {
            double x = double(i) * 1e-4;
            double v = 0;
            switch (f % 3) {
                case 0:
                    v = std::sin(x + f) * 1e3 + double(rng.next() % 1000) * 1e-9;
                    break;
                case 1:
                    v = std::floor(std::cos(x * 0.1) * 50.0) + double(i % 7);
                    break;
                default:
                    v = (rng.next() % 10 == 0) ? std::exp(-x) * double(rng.next() % 100) : 0.0;
            }
            memcpy(&s[i * 8], &v, 8);
        }
        names.push_back("doubles/field" + std::to_string(f) + ".dat");
        write_all(dir + "/" + names.back(), s);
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

struct Corpus {
    const char* name;
    std::vector<std::string> files;  // relative to the benchmark's directory
    long long bytes = 0;
};

// The time and size of each libdeflate level on the corpus's 1 MiB pieces,
// compressed one by one in memory on one thread; with `tsv`, one line per
// piece and level (corpus, piece, length, level, bytes, seconds).
void sweep_levels(const Corpus& c, FILE* tsv) {
    const int levels[] = {1, 3, 6, 8, 9, 10, 11, 12};
    constexpr size_t PIECE = 1 << 20;
    std::array<double, 13> time{};
    std::array<long long, 13> size{};
    std::vector<unsigned char> in(PIECE), out(PIECE * 2);
    std::array<libdeflate_compressor*, 13> comp{};
    for (int l : levels) comp[l] = libdeflate_alloc_compressor(l);
    long piece = 0;
    for (const std::string& name : c.files) {
        FILE* f = fopen(name.c_str(), "rbe");
        if (!f) continue;
        size_t n;
        while ((n = fread(in.data(), 1, PIECE, f)) > 0) {
            if (tsv) {  // zlib's level 9, as zip -9 compresses (its level 0 here)
                z_stream z;
                memset(&z, 0, sizeof z);
                deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
                size_t got = 0;
                double t = seconds([&] {
                    z.next_in = in.data();
                    z.avail_in = static_cast<uInt>(n);
                    z.next_out = out.data();
                    z.avail_out = static_cast<uInt>(out.size());
                    deflate(&z, Z_FINISH);
                    got = z.total_out;
                });
                deflateEnd(&z);
                fprintf(tsv, "%s\t%ld\t%zu\t%d\t%zu\t%.6f\n", c.name, piece, n, 0, got, t);
            }
            for (int l : levels) {
                size_t got = 0;
                double t = seconds([&] {
                    got =
                        libdeflate_deflate_compress(comp[l], in.data(), n, out.data(), out.size());
                });
                time[l] += t;
                size[l] += static_cast<long long>(got);
                if (tsv) fprintf(tsv, "%s\t%ld\t%zu\t%d\t%zu\t%.6f\n", c.name, piece, n, l, got, t);
            }
            piece++;
        }
        fclose(f);
    }
    for (int l : levels) libdeflate_free_compressor(comp[l]);
    printf("%-8s %8.1f MB in %ld pieces\n", c.name, double(c.bytes) / 1e6, piece);
    for (int l : levels) {
        printf("  level %2d  %8.2f s  %9.2f MB  (%.4f)\n", l, time[l], double(size[l]) / 1e6,
               double(size[l]) / double(c.bytes));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 1;
    int threads = 8;
    double scale = 1.0;
    long big_mb = 1024;
    bool keep = false;
    bool levels = false;
    std::string parent = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--reps")) reps = std::max(1, atoi(argv[i + 1]));
        if (!strcmp(argv[i], "--threads")) threads = std::max(1, atoi(argv[i + 1]));
        if (!strcmp(argv[i], "--scale")) scale = std::max(0.001, atof(argv[i + 1]));
        if (!strcmp(argv[i], "--big-mb")) big_mb = std::max(0L, atol(argv[i + 1]));
        if (!strcmp(argv[i], "--dir")) parent = argv[i + 1];
        if (!strcmp(argv[i], "--keep")) keep = atoi(argv[i + 1]) != 0;
        if (!strcmp(argv[i], "--levels")) levels = atoi(argv[i + 1]) != 0;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured
    if (!bench::have_zip_tools("pack_bench")) return 1;
    std::string dir = bench::enter_temp_dir(parent, "pack-bench");
    if (dir.empty()) return 1;

    printf("making the corpora in %s ...\n", dir.c_str());
    std::vector<Corpus> corpora = {{"mixed", make_corpus(dir, scale)},
                                   {"runs", make_runs(dir, scale)},
                                   {"system", make_system(dir, scale)},
                                   {"doubles", make_doubles(dir, scale)}};
    for (Corpus& c : corpora) {
        for (const std::string& n : c.files) c.bytes += file_size(n);
        printf("  %-8s %6zu files, %7.1f MB\n", c.name, c.files.size(), double(c.bytes) / 1e6);
    }
    printf("%u cores online\n\n", std::thread::hardware_concurrency());
    if (levels) {
        FILE* tsv = fopen("levels.tsv", "we");
        for (const Corpus& c : corpora) sweep_levels(c, tsv);
        if (tsv) fclose(tsv);
        if (!keep && chdir("/") == 0) shell("rm -rf '" + dir + "'");
        return 0;
    }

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

    printf("one thread    %9s | %9s %10s | %9s %10s | %12s %12s\n", "input", "zip -9", "", "ours",
           "", "time", "size");
    long long all_zip = 0, all_ours = 0;
    for (const Corpus& c : corpora) {
        std::string list;
        for (const std::string& n : c.files) list += n + "\n";
        write_all("names.txt", list);
        double t_zip = best([] {
            unlink("sys.zip");
            shell("zip -q -j -9 sys.zip -@ < names.txt");
        });
        std::string ours = std::string(c.name) + ".zip";
        double t_one = best(pack(ours.c_str(), c.files, 1));
        long long s_zip = file_size("sys.zip"), s_one = file_size(ours);
        bool tested = shell("unzip -tq '" + ours + "' >/dev/null") == 0;
        ok = ok && tested;
        all_zip += s_zip;
        all_ours += s_one;
        printf("%-10s %9.1f MB | %7.2f s %7.2f MB | %7.2f s %7.2f MB | %7.3fx %s %7.4fx %s%s\n",
               c.name, double(c.bytes) / 1e6, t_zip, s_zip / 1e6, t_one, s_one / 1e6, t_one / t_zip,
               t_one / t_zip <= 0.75 ? "ok" : "  ", double(s_one) / double(s_zip),
               double(s_one) <= 0.99 * double(s_zip) ? "ok" : "  ",
               tested ? "" : "  unzip -t FAILED");
    }
    printf("all four: zip -9 %.2f MB, ours %.2f MB: %.4fx (goal <= 0.95)\n", all_zip / 1e6,
           all_ours / 1e6, double(all_ours) / double(all_zip));
    printf("(goals at one thread: time <= 0.75x and size <= 0.99x of zip -9 on each corpus)\n\n");

    const Corpus& mixed = corpora[0];
    double t_one = best(pack("one.zip", mixed.files, 1));
    double t_many = best(pack("many.zip", mixed.files, threads));
    bool same = same_bytes("one.zip", "many.zip");
    ok = ok && same;
    printf(
        "mixed corpus: 1 thread %.2f s, %d threads %.2f s: %.2fx faster (goal >= 6); "
        "same bytes: %s\n\n",
        t_one, threads, t_many, t_one / t_many, same ? "yes" : "NO");

    if (big_mb > 0) {
        printf("making one member of %ld MB ...\n", big_mb);
        std::vector<std::string> big{make_big(dir, static_cast<size_t>(big_mb))};
        double b_one = best(pack("big1.zip", big, 1));
        double b_many = best(pack("bigN.zip", big, threads));
        bool big_same = same_bytes("big1.zip", "bigN.zip");
        bool big_tested = shell("unzip -tq big1.zip >/dev/null") == 0;
        ok = ok && big_same && big_tested;
        printf(
            "one member of %ld MB: 1 thread %.2f s, %d threads %.2f s: %.2fx faster "
            "(goal >= 4); %.2f MB; same bytes: %s; unzip -t: %s\n",
            big_mb, b_one, threads, b_many, b_one / b_many, file_size("big1.zip") / 1e6,
            big_same ? "yes" : "NO", big_tested ? "ok" : "FAILED");
    }
    printf("\n(best of %d runs)\n", reps);

    if (!keep && chdir("/") == 0) shell("rm -rf '" + dir + "'");
    return ok ? 0 : 1;
}
