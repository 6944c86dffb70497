// Feeds arbitrary bytes to the archive facade as an input archive, unpacked
// into a box directory beside an "outside" directory. Besides the
// sanitizers' checks, the target aborts when anything appears outside the
// box. File sizes are capped (RLIMIT_FSIZE) so that a small input cannot
// fill the disk. Run with -close_fd_mask=2 to silence the unpacker's
// messages; seeds: any small ZIP archives (for example made with zip -y -r).
#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zip/zelta_zip.h"

namespace {

std::string base;

int make_writable(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | 0700);
    return 0;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void remove_tree(const std::string& path) {
    nftw(path.c_str(), make_writable, 16, FTW_PHYS);
    nftw(path.c_str(), remove_entry, 16, FTW_PHYS | FTW_DEPTH);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char templ[] = "/tmp/zip-fuzz-XXXXXX";
    if (!mkdtemp(templ)) abort();
    base = templ;
    atexit([] { remove_tree(base); });
    mkdir((base + "/box").c_str(), 0755);
    mkdir((base + "/outside").c_str(), 0755);
    signal(SIGXFSZ, SIG_IGN);  // a write past the cap then fails with EFBIG
    struct rlimit limit = {16 << 20, 16 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string archive = base + "/in.zip";
    FILE* f = fopen(archive.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    std::vector<std::string> target{base + "/box/slot"};
    zelta_zip(ZIP_UNPACK, archive, &target);
    // Nothing but the box, the archive and the empty outside directory.
    std::vector<std::string> top = names_in(base);
    if (top.size() != 3 || !names_in(base + "/outside").empty()) abort();
    std::vector<std::string> box = names_in(base + "/box");
    if (box.size() > 1 || (box.size() == 1 && box[0] != "slot")) abort();
    remove_tree(base + "/box/slot");
    return 0;
}
