// Small helpers the benchmarks share: a repeatable random source for the
// corpora they generate, whole-file writes, shell commands, timing, the
// benchmark's own directory.
#ifndef ZELTA_BENCH_BENCH_SUPPORT_H
#define ZELTA_BENCH_BENCH_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// xorshift64: the same corpus on every run and machine.
struct Rng {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

inline bool write_all(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wbe");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// The exit status of a shell command, -1 when it did not exit.
inline int shell(const std::string& cmd) {
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Wall-clock seconds that `work` takes.
inline double seconds(const std::function<void()>& work) {
    auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// True when the system's zip and unzip are there; else says so for `bench`.
inline bool have_zip_tools(const char* bench) {
    if (shell("command -v zip >/dev/null && command -v unzip >/dev/null") == 0) return true;
    fprintf(stderr, "%s: the system's zip and unzip are needed\n", bench);
    return false;
}

// Makes a fresh directory parent/prefix-XXXXXX and enters it; "" on failure.
inline std::string enter_temp_dir(const std::string& parent, const std::string& prefix) {
    std::string templ = parent + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        return "";
    }
    std::string dir = buf.data();
    return chdir(dir.c_str()) == 0 ? dir : "";
}

// The directory that holds the running benchmark (the build's bench/), from
// which the programs beside it are found; "." when it cannot be read.
inline std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string s = buf;
    return s.substr(0, s.rfind('/'));
}

}  // namespace bench

#endif
