// A 3 GiB output file through the built wrapper: packed into the output
// archive, then unpacked from it as the input of a second job. Sizes and
// offsets past 2 GiB are where a 32-bit build breaks when any of them is a
// long or a 32-bit off_t, or when a member is held in memory whole; so the
// case runs for a 32-bit wrapper (read from its ELF header) or when
// ZELTA_TEST_BIG_MEMBER=1 asks for it (a launcher script in front of the
// wrapper hides its class), and skips otherwise.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "slot.h"

namespace {

constexpr uint64_t GIB = 1ull << 30;
constexpr uint64_t SIZE = 3 * GIB;

// Text written at an offset of the otherwise empty (sparse) file: each names
// its own offset, so a piece that lands in the wrong place shows.
struct Marker {
    uint64_t offset;
    std::string text;
};

std::vector<Marker> markers() {
    std::vector<Marker> out;
    for (uint64_t at : {uint64_t(0), 2 * GIB - 7, 2 * GIB + (1 << 20) + 3, SIZE - 24}) {
        out.push_back({at, "<" + std::to_string(at) + ">"});
    }
    return out;
}

bool wrapper_is_32_bit() {
    int fd = open(zt::wrapper_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char ident[EI_NIDENT] = {};
    bool elf32 = read(fd, ident, sizeof ident) == EI_NIDENT &&
                 memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_CLASS] == ELFCLASS32;
    close(fd);
    return elf32;
}

// Compares the file with SIZE zero bytes and the markers over them, in
// pieces; "" when they match, else what differs first.
std::string compare_with_expected(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path;
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != SIZE) {
        close(fd);
        return "size " + std::to_string(st.st_size) + ", not " + std::to_string(SIZE);
    }
    const std::vector<Marker> all = markers();
    std::vector<char> got(8 << 20), want(got.size());
    std::string diff;
    for (uint64_t pos = 0; pos < SIZE && diff.empty();) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(got.size(), SIZE - pos));
        ssize_t r = pread(fd, got.data(), n, static_cast<off_t>(pos));
        if (r != static_cast<ssize_t>(n)) {
            diff = "short read at " + std::to_string(pos);
            break;
        }
        std::fill(want.begin(), want.begin() + n, 0);
        for (const Marker& m : all) {
            uint64_t from = std::max(pos, m.offset),
                     to = std::min(pos + n, m.offset + m.text.size());
            if (from < to) memcpy(&want[from - pos], &m.text[from - m.offset], to - from);
        }
        if (memcmp(got.data(), want.data(), n) != 0) {
            size_t i = 0;
            while (got[i] == want[i]) i++;
            diff = "byte " + std::to_string(pos + i) + " differs";
        }
        pos += n;
    }
    close(fd);
    return diff;
}

TEST(BigMember, ThreeGibibytesPackedAndUnpackedWhole) {
    const char* asked = getenv("ZELTA_TEST_BIG_MEMBER");
    if (!(asked && strcmp(asked, "1") == 0) && !wrapper_is_32_bit()) {
        GTEST_SKIP() << "a 3 GiB member is tried with 32-bit wrappers only "
                        "(ZELTA_TEST_BIG_MEMBER=1 tries it with this one)";
    }
    zt::Slot first;
    struct statvfs vfs;
    if (statvfs(first.dir.c_str(), &vfs) == 0 &&
        static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < SIZE + GIB) {
        GTEST_SKIP() << "less than 4 GiB free under " << first.dir;
    }

    // The first job's task writes the file, sparse but for its markers.
    std::string script = "truncate -s " + std::to_string(SIZE) + " big.out || exit 3\n";
    for (const Marker& m : markers()) {
        script += "printf '%s' '" + m.text +
                  "' | dd of=big.out bs=1 seek=" + std::to_string(m.offset) +
                  " conv=notrunc status=none || exit 4\n";
    }
    first.write_script("task.sh", script);
    first.write("job.xml", zt::job_xml(zt::task_xml("<application>task.sh</application>") +
                                       "<zip_output><zipfilename>big.zip</zipfilename>"
                                       "<filename>^big[.]out$</filename></zip_output>\n"));
    zt::WrapperRun o = zt::run_wrapper_in(first, {"--nthreads", "4"}, 900);
    ASSERT_TRUE(o.run.exited) << o.err;
    ASSERT_EQ(0, o.run.exit_code) << o.err;
    // Another reader of the archive sees the member's whole size.
    std::string listing;
    ASSERT_EQ(0, zt::sh(first.dir, "unzip -Zl big.zip", &listing));
    EXPECT_NE(std::string::npos, listing.find(" " + std::to_string(SIZE) + " ")) << listing;

    // The second job gets that archive as its input.
    zt::Slot second;
    ASSERT_EQ(0, rename(first.path("big.zip").c_str(), second.path("big.zip").c_str()));
    second.write("job.xml",
                 zt::job_xml("<unzip_input><zipfilename>big.zip</zipfilename></unzip_input>\n" +
                             zt::task_xml("<application>/bin/true</application>")));
    o = zt::run_wrapper_in(second, {}, 900);
    ASSERT_TRUE(o.run.exited) << o.err;
    ASSERT_EQ(0, o.run.exit_code) << o.err;
    EXPECT_FALSE(second.exists("big.zip"));
    EXPECT_EQ("", compare_with_expected(second.path("big.out")));
}

}  // namespace
