// The archive facade with large archives: a member over 100 MB made by the
// system's zip, more than 65535 members, and a member over 4 GiB (ZIP64).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "slot.h"
#include "zip/zelta_zip.h"

namespace {

int sh(const std::string& dir, const std::string& cmd, std::string* out = nullptr) {
    return zt::sh(dir, cmd, out, 600);
}

size_t count_entries(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

}  // namespace

TEST(ZeltaZipLarge, UnpacksAMemberOver100MegabytesMadeByTheSystemZip) {
    zt::TempDir t;
    ASSERT_EQ(0, sh(t.dir,
                    "mkdir src && cd src && { seq 1 12000000; head -c 12000000 /dev/urandom; "
                    "} > big.dat && chmod 604 big.dat && zip -q ../big.zip big.dat"));
    struct stat st;
    ASSERT_EQ(0, stat(t.path("src/big.dat").c_str(), &st));
    ASSERT_GT(st.st_size, 100 * 1000 * 1000);
    std::vector<std::string> target{t.path("dst")};
    EXPECT_EQ(0, zelta_zip(ZIP_UNPACK, t.path("big.zip"), &target));
    EXPECT_EQ(0, sh(t.dir, "cmp src/big.dat dst/big.dat"));
    ASSERT_EQ(0, stat(t.path("dst/big.dat").c_str(), &st));
    EXPECT_EQ(0604u, st.st_mode & 07777);
}

// Beyond 65535 members the end of the archive needs the ZIP64 records, both
// in archives we write and in those the system's zip writes.
TEST(ZeltaZipLarge, HandlesMoreThan65535Members) {
    zt::TempDir t;
    const int count = 70000;
    ASSERT_EQ(0, mkdir(t.path("src").c_str(), 0755));
    std::vector<std::string> files;
    for (int i = 0; i < count; i++) {
        files.push_back(t.path("src/f" + std::to_string(i)));
        ASSERT_TRUE(zt::write_file(files.back(), std::to_string(i)));
    }
    ASSERT_EQ(0, zelta_zip(ZIP_PACK, t.path("ours.zip"), &files));
    EXPECT_EQ(0, sh(t.dir, "unzip -tq ours.zip"));
    std::string info;
    sh(t.dir, "zipinfo -h ours.zip", &info);
    EXPECT_NE(std::string::npos, info.find("number of entries: 70000")) << info;

    ASSERT_EQ(0, sh(t.dir, "cd src && zip -qr ../theirs.zip ."));
    for (const char* archive : {"ours.zip", "theirs.zip"}) {
        SCOPED_TRACE(archive);
        std::string dst = t.path(std::string("dst-") + archive);
        std::vector<std::string> target{dst};
        ASSERT_EQ(0, zelta_zip(ZIP_UNPACK, t.path(archive), &target));
        EXPECT_EQ(size_t(count), count_entries(dst));
        EXPECT_EQ("69999", zt::read_file(dst + "/f69999"));
    }
}

// A member over 4 GiB (a sparse file, so that it costs no disk to make):
// written with ZIP64 sizes and Unix permissions that the system's unzip
// accepts, and read back by our own unpacking.
TEST(ZeltaZipLarge, RoundTripsAMemberOver4Gigabytes) {
    zt::TempDir t;
    const off_t size = (off_t(4) << 30) + 4096;
    std::string big = t.path("big.bin");
    ASSERT_EQ(
        0, sh(t.dir, "truncate -s " + std::to_string(size) +
                         " big.bin && "
                         "printf tail-marker >> big.bin && chmod 640 big.bin && echo small > s"));
    std::vector<std::string> files{big, t.path("s")};
    PackOptions options;
    options.threads = 8;  // 4 GiB: many seconds on one thread
    ASSERT_EQ(0, zelta_zip_pack(t.path("big.zip"), &files, options));
    EXPECT_EQ(0, sh(t.dir, "unzip -tq big.zip"));
    std::string listing;
    sh(t.dir, "zipinfo big.zip", &listing);
    EXPECT_NE(std::string::npos, listing.find("-rw-r-----")) << listing;
    EXPECT_NE(std::string::npos, listing.find(std::to_string(size + 11))) << listing;

    std::vector<std::string> target{t.path("dst")};
    ASSERT_EQ(0, zelta_zip(ZIP_UNPACK, t.path("big.zip"), &target));
    struct stat st;
    ASSERT_EQ(0, stat(t.path("dst/big.bin").c_str(), &st));
    EXPECT_EQ(size + 11, st.st_size);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    int fd = open(t.path("dst/big.bin").c_str(), O_RDONLY);
    char tail[12] = {};
    EXPECT_EQ(11, pread(fd, tail, 11, size));
    close(fd);
    EXPECT_STREQ("tail-marker", tail);
    EXPECT_EQ("small\n", zt::read_file(t.path("dst/s")));
}

// Past 4 GiB a member is ZIP64 by its local header's offset alone, however
// small it is: it still records Unix as its host, so that every reader (and
// our own unpacking) restores its permission bits and takes '\' in its name
// literally, and a UTF-8 name keeps its flag. The big file repeats one block
// of random bytes, so that every piece is stored and the archive really
// passes 4 GiB; the two big files are each below 4 GiB, so that no member
// is ZIP64 by its size.
TEST(ZeltaZipLarge, MembersBeyond4GigabytesKeepTheirUnixModesAndNames) {
    zt::TempDir t;
    const std::string utf8 = "\xc3\xbc\xe5\x90\x8d a.txt";
    ASSERT_EQ(0, sh(t.dir,
                    "head -c 1048576 /dev/urandom > block && "
                    "for i in $(seq 1 2100); do cat block; done > big.bin && rm block && "
                    "cp big.bin big2.bin && "
                    "printf '#!/bin/sh\\necho hi\\n' > run.sh && chmod 755 run.sh && "
                    "echo back > 'a\\b' && chmod 600 'a\\b' && echo u > '" +
                        utf8 + "'"));
    std::vector<std::string> files{t.path("big.bin"), t.path("big2.bin"), t.path("run.sh"),
                                   t.path("a\\b"), t.path(utf8)};
    PackOptions options;
    options.threads = 8;
    ASSERT_EQ(0, zelta_zip_pack(t.path("big.zip"), &files, options));
    struct stat st;
    ASSERT_EQ(0, stat(t.path("big.zip").c_str(), &st));
    ASSERT_GT(st.st_size, off_t(4200) << 20);
    EXPECT_EQ(0, sh(t.dir, "unzip -tq big.zip"));
    std::string members;
    EXPECT_EQ(0, sh(t.dir,
                    "python3 -c 'import zipfile\n"
                    "for i in zipfile.ZipFile(\"big.zip\").infolist():\n"
                    "    print(ascii(i.filename), i.create_system, i.flag_bits >> 11 & 1, "
                    "oct(i.external_attr >> 16 & 0o777))'",
                    &members));
    EXPECT_EQ(
        "'big.bin' 3 0 0o644\n'big2.bin' 3 0 0o644\n'run.sh' 3 0 0o755\n'a\\\\b' 3 0 0o600\n"
        "'\\xfc\\u540d a.txt' 3 1 0o644\n",
        members);
    ASSERT_EQ(0, unlink(t.path("big.bin").c_str()));
    ASSERT_EQ(0, unlink(t.path("big2.bin").c_str()));
    std::vector<std::string> target{t.path("dst")};
    ASSERT_EQ(0, zelta_zip(ZIP_UNPACK, t.path("big.zip"), &target));
    ASSERT_EQ(0, stat(t.path("dst/run.sh").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ("back\n", zt::read_file(t.path("dst/a\\b")));
    EXPECT_EQ("u\n", zt::read_file(t.path("dst/" + utf8)));
}
