// The archive facade against the system's own zip, unzip and zipinfo, and
// against hostile archives built here with minizip.
#include "zip/zelta_zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "slot.h"
#include "zip_writer.h"

namespace {

using zt::sh;

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

struct Exit {
    int status = -1;
    std::string out;
};

// Packing's result is the status its caller ends the process with: the
// child ends with it, as the wrapper does.
Exit pack_in_child(const std::string& zip, const std::vector<std::string>& files,
                   const std::string& out_path) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        int r = zelta_zip(ZIP_PACK, zip, &files);
        fflush(nullptr);
        _exit(r);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Exit e;
    e.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    e.out = zt::read_file(out_path);
    return e;
}

std::string unpack_quietly_into(const std::string& zip, const std::string& dir, int* result) {
    std::vector<std::string> target{dir};
    *result = zelta_zip(ZIP_UNPACK, zip, &target);
    return dir;
}

}  // namespace

// Archives made by Info-ZIP's zip, with stored and deflated members, an empty
// file, nested and read-only directories, come out byte for byte with their
// permission bits and modification times, over files already there.
TEST(ZeltaZip, UnpacksWhatTheSystemZipMadeExactly) {
    zt::TempDir t;
    ASSERT_EQ(0, sh(t.dir,
                    "mkdir -p src/sub/deep src/ro && cd src && seq 1 20000 > t.txt && "
                    "head -c 300000 /dev/urandom > r.bin && : > empty && "
                    "printf '#!/bin/sh\\n' > run.sh && chmod 755 run.sh && chmod 600 t.txt && "
                    "echo deep > sub/deep/d && chmod 750 sub && echo x > ro/f && chmod 555 ro && "
                    "touch -d '2021-03-04 05:06:07' t.txt && "
                    "touch -d '2019-05-06 07:08:09' sub/deep sub ro && "
                    "zip -qr -n .bin ../in.zip ."));
    std::string listing;
    ASSERT_EQ(0, sh(t.dir, "zipinfo in.zip", &listing));
    ASSERT_NE(std::string::npos, listing.find("stor")) << listing;
    ASSERT_NE(std::string::npos, listing.find(" def")) << listing;
    ASSERT_EQ(0, sh(t.dir, "mkdir dst && echo old > dst/t.txt && chmod 644 dst/t.txt"));

    int r = -1;
    unpack_quietly_into(t.path("in.zip"), t.path("dst"), &r);
    EXPECT_EQ(0, r);
    EXPECT_EQ(0, sh(t.dir, "diff -r src dst"));
    // Directories' times too: they are set after their contents.
    const char* describe =
        "find . -printf '%M %p\\n' | sort; "
        "find . -mindepth 1 -printf '%T@ %p\\n' | sed 's/\\.[0-9]* / /' | sort";
    std::string want, got;
    sh(t.path("src"), describe, &want);
    sh(t.path("dst"), describe, &got);
    EXPECT_EQ(want, got);
    EXPECT_EQ(std::vector<std::string>({"empty", "r.bin", "ro", "run.sh", "sub", "t.txt"}),
              list_dir(t.path("dst")));  // no temporary names left
    sh(t.dir, "chmod 755 src/ro dst/ro");
}

// Without a target directory the archive goes into the current directory.
TEST(ZeltaZip, UnpacksIntoTheCurrentDirectory) {
    zt::TempDir t;
    ASSERT_TRUE(zt::write_zip_with_minizip(t.path("a.zip"), {{"d/x", "hello", S_IFREG | 0640}}));
    char cwd[1024];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(t.dir.c_str()));
    int r = zelta_zip(ZIP_UNPACK, "a.zip", nullptr);
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(0, r);
    EXPECT_EQ("hello", zt::read_file(t.path("d/x")));
    EXPECT_EQ(0640u, mode_of(t.path("d/x")) & 07777);
}

// Members just over the size that is inflated whole stream through a fixed
// buffer; when their data end in a long match, zlib still holds output after
// it has taken the last input byte. Each archiver that the test finds makes
// one archive of such members (zeros, one block repeated), and every archive
// unpacks byte for byte.
TEST(ZeltaZip, UnpacksLargeMembersEndingInLongMatches) {
    zt::TempDir t;
    const std::string size = std::to_string(16777216 + 524288 + 100);
    ASSERT_EQ(0, sh(t.dir, "mkdir src && cd src && head -c " + size +
                               " /dev/zero > zeros && head -c 4096 /dev/urandom > block && "
                               "for i in $(seq 1 4200); do cat block; done | head -c " +
                               size + " > blocks && rm block"));
    struct Maker {
        const char* name;
        const char* tool;  // a program the maker needs; null: none
        const char* command;
    };
    const Maker makers[] = {
        {"zip", "zip", "cd src && zip -q -9 ../zip.zip zeros blocks"},
        {"python", "python3",
         "cd src && python3 -c 'import zipfile\n"
         "with zipfile.ZipFile(\"../python.zip\", \"w\", zipfile.ZIP_DEFLATED, "
         "compresslevel=9) as z:\n"
         "    z.write(\"zeros\"); z.write(\"blocks\")'"},
        {"7z", "7z", "cd src && 7z a -tzip -mx=9 ../7z.zip zeros blocks >/dev/null"},
    };
    std::vector<std::string> archives;
    for (const Maker& m : makers) {
        if (sh(t.dir, std::string("command -v ") + m.tool + " >/dev/null") != 0) {
            printf("[ SKIPPED  ] %s: %s is not installed\n", m.name, m.tool);
            continue;
        }
        ASSERT_EQ(0, sh(t.dir, m.command)) << m.name;
        archives.push_back(m.name);
    }
    std::vector<std::string> ours{t.path("src/zeros"), t.path("src/blocks")};
    ASSERT_EQ(0, zelta_zip(ZIP_PACK, t.path("ours.zip"), &ours));
    archives.push_back("ours");
    for (const std::string& a : archives) {
        SCOPED_TRACE(a);
        int r = -1;
        unpack_quietly_into(t.path(a + ".zip"), t.path("dst-" + a), &r);
        EXPECT_EQ(0, r);
        EXPECT_EQ(0, sh(t.dir, "cmp src/zeros dst-" + a + "/zeros && cmp src/blocks dst-" + a +
                                   "/blocks"));
    }
}

// Our archives pass "unzip -t", hold bare names only, deflate what
// compresses (recorded as the highest level) and store what does not (an
// empty file with no data bytes), replace an old archive and unpack with the
// system's unzip to the same bytes and permission bits. A UTF-8 name carries
// the UTF-8 flag, so that every reader sees the same name; a name that is
// not UTF-8 makes no such claim.
TEST(ZeltaZip, PacksArchivesTheSystemToolsAccept) {
    zt::TempDir t;
    ASSERT_EQ(0, sh(t.dir,
                    "mkdir -p a b adir && seq 1 30000 > a/x.txt && head -c 200000 /dev/urandom "
                    "> b/y.bin && : > empty && chmod 640 a/x.txt && chmod 755 b/y.bin && "
                    "echo umlaut > '\xc3\xbc\xe5\x90\x8d a.txt' && echo latin > caf\xe9 && "
                    "echo garbage > out.zip"));
    const std::string utf8 = "\xc3\xbc\xe5\x90\x8d a.txt";
    std::vector<std::string> files{t.path("a/x.txt"), t.path("b/y.bin"), t.path("empty"),
                                   t.path(utf8),      t.path("caf\xe9"), t.path("adir"),
                                   t.path("missing"), t.path("out.zip")};
    EXPECT_EQ(0, zelta_zip(ZIP_PACK, t.path("out.zip"), &files));

    EXPECT_EQ(0, sh(t.dir, "unzip -tq out.zip"));
    // name, method, compressed size, UTF-8 flag, host, permission bits
    std::string members;
    EXPECT_EQ(0, sh(t.dir,
                    "python3 -c 'import zipfile\n"
                    "for i in zipfile.ZipFile(\"out.zip\").infolist():\n"
                    "    print(ascii(i.filename), i.compress_type, i.compress_size if "
                    "i.compress_type == 0 else \"-\", i.flag_bits >> 11 & 1, i.create_system, "
                    "oct(i.external_attr >> 16 & 0o777))'",
                    &members));
    EXPECT_EQ(
        "'x.txt' 8 - 0 3 0o640\n'y.bin' 0 200000 0 3 0o755\n'empty' 0 0 0 3 0o644\n"
        "'\\xfc\\u540d a.txt' 0 7 1 3 0o644\n'caf\\u0398' 0 6 0 3 0o644\n",
        members);
    std::string maximum;
    sh(t.dir, "zipinfo -v out.zip | grep -c 'sub-type (deflation): *maximum'", &maximum);
    EXPECT_EQ("1\n", maximum);
    if (sh(t.dir, "command -v 7z >/dev/null") == 0) {
        std::string listing;
        EXPECT_EQ(0, sh(t.dir, "7z l -ba out.zip", &listing));
        EXPECT_NE(std::string::npos, listing.find(utf8)) << listing;
    } else {
        printf("[ SKIPPED  ] 7z: 7z is not installed\n");
    }

    ASSERT_EQ(0, sh(t.dir, "mkdir out && cd out && unzip -q ../out.zip"));
    EXPECT_EQ(0,
              sh(t.dir, "cmp a/x.txt out/x.txt && cmp b/y.bin out/y.bin && cmp empty out/empty"));
    EXPECT_EQ(0640u, mode_of(t.path("out/x.txt")) & 07777);
    EXPECT_EQ(0755u, mode_of(t.path("out/y.bin")) & 07777);

    // and our own unpacking reads it back the same
    int r = -1;
    unpack_quietly_into(t.path("out.zip"), t.path("ours"), &r);
    EXPECT_EQ(0, r);
    EXPECT_EQ(0, sh(t.dir, "diff -r out ours"));
}

TEST(ZeltaZip, PackingErrorsEndTheProcess) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // relative to the temp dir
        int status;
        const char* text;  // expected standard output, %s = archive name; null = any
    };
    const Case cases[] = {
        {"empty list", {}, 12, "\nzip error: Nothing to do! (%s)\n"},
        {"only a directory and a missing name",
         {"adir", "missing"},
         12,
         "\nzip error: Nothing to do! (%s)\n"},
        {"two files with one bare name", {"a/same", "b/same"}, 16, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::TempDir t;
        ASSERT_EQ(0, sh(t.dir,
                        "mkdir adir a b && echo 1 > a/same && echo 2 > b/same && "
                        "echo old > out.zip"));
        std::vector<std::string> files;
        for (const std::string& f : c.files) files.push_back(t.path(f));
        std::string zip = t.path("out.zip");
        Exit e = pack_in_child(zip, files, t.path("stdout"));
        EXPECT_EQ(c.status, e.status);
        if (c.text) {
            char want[4096];
            snprintf(want, sizeof want, c.text, zip.c_str());
            EXPECT_EQ(want, e.out);
        } else {
            EXPECT_EQ(0u, e.out.find("\nzip error: ")) << e.out;
        }
        EXPECT_FALSE(zt::file_exists(zip));  // the old archive is gone, no partial one is left
    }
}

TEST(ZeltaZip, UnpackFailuresLeaveNoHalfWrittenFile) {
    zt::TempDir t;
    // A stored member whose data is then damaged on disk.
    std::string payload(5000, 'p');
    {
        zipFile zf = zipOpen64(t.path("bad.zip").c_str(), APPEND_STATUS_CREATE);
        zip_fileinfo zi{};
        zi.tmz_date.tm_year = 2020;
        zi.tmz_date.tm_mday = 1;
        zipOpenNewFileInZip64(zf, "f", &zi, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0);
        zipWriteInFileInZip(zf, payload.data(), static_cast<unsigned>(payload.size()));
        zipCloseFileInZip(zf);
        zipClose(zf, nullptr);
        std::string bytes = zt::read_file(t.path("bad.zip"));
        size_t at = bytes.find(payload);
        ASSERT_NE(std::string::npos, at);
        bytes[at + 2500] = 'X';
        zt::write_file(t.path("bad.zip"), bytes);
    }
    ASSERT_TRUE(zt::write_zip_with_minizip(t.path("good.zip"), {{"g", std::string(100000, 'g')}}));
    std::string good = zt::read_file(t.path("good.zip"));
    zt::write_file(t.path("cut.zip"), good.substr(0, good.size() / 2));
    zt::write_file(t.path("text.zip"), "<soft_link>../../projects/x/in.zip</soft_link>\n");
    // Deflated members under new names: sizes that lie (inflated whole, or
    // streamed when the declared size is beyond what is inflated whole) and
    // damaged compressed data.
    std::string text;
    for (int i = 0; i < 3000; i++) text += std::to_string(i * 7919 % 10007) + "\n";
    zt::write_zip(t.path("longer.zip"), {{"new", text, S_IFREG | 0644, 3, true, -1, 1000}});
    zt::write_zip(t.path("shorter.zip"), {{"new", text, S_IFREG | 0644, 3, true, -1, 20000}});
    zt::write_zip(t.path("streamed.zip"), {{"new", text, S_IFREG | 0644, 3, true, -1, 20 << 20}});
    zt::write_zip(t.path("inflate.zip"), {{"new", text}});
    std::string bytes = zt::read_file(t.path("inflate.zip"));
    for (size_t i = 60; i < 90; i++) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    zt::write_file(t.path("inflate.zip"), bytes);
    // A streamed member whose compressed data end before their final block:
    // its recorded compressed size (in both headers) is halved.
    zt::write_zip(t.path("cut-stream.zip"), {{"new", std::string(17 << 20, '\0')}});
    bytes = zt::read_file(t.path("cut-stream.zip"));
    for (size_t at : {size_t(18), bytes.find("PK\1\2") + 20}) {
        uint32_t n = 0;
        memcpy(&n, &bytes[at], 4);
        n /= 2;
        memcpy(&bytes[at], &n, 4);
    }
    zt::write_file(t.path("cut-stream.zip"), bytes);

    struct Case {
        const char* archive;
        int result;
    };
    const Case cases[] = {
        {"bad.zip", ZIP_UNPACK_DAMAGED},        {"longer.zip", ZIP_UNPACK_DAMAGED},
        {"shorter.zip", ZIP_UNPACK_DAMAGED},    {"streamed.zip", ZIP_UNPACK_DAMAGED},
        {"inflate.zip", ZIP_UNPACK_DAMAGED},    {"cut.zip", ZIP_UNPACK_NOT_ZIP},
        {"text.zip", ZIP_UNPACK_NOT_ZIP},       {"missing.zip", ZIP_UNPACK_MISSING},
        {"cut-stream.zip", ZIP_UNPACK_DAMAGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        zt::TempDir slot;
        zt::write_file(slot.path("f"), "old");
        std::vector<std::string> target{slot.dir};
        EXPECT_EQ(c.result, zelta_zip(ZIP_UNPACK, t.path(c.archive), &target));
        EXPECT_EQ(std::vector<std::string>{"f"}, list_dir(slot.dir));
        EXPECT_EQ("old", zt::read_file(slot.path("f")));
    }
}

// Nothing is created, followed or written outside the target directory, and
// nothing at all when the archive would unpack to more than it holds or than
// the disk can take.
TEST(ZeltaZip, RefusesHostileArchives) {
    struct Case {
        const char* what;
        std::vector<zt::ZipMember> members;  // "@" in a name or target: the outside directory
        const char* link_on_disk;            // a link "ln" -> outside made before unpacking
        int result = ZIP_UNPACK_UNSAFE;
    };
    const unsigned LINK = S_IFLNK | 0777;
    const unsigned FILE = S_IFREG | 0644;
    const Case cases[] = {
        {"parent traversal", {{"ok", "fine"}, {"../outside/evil", "x"}}, nullptr},
        {"traversal inside a path", {{"a/../../outside/evil", "x"}}, nullptr},
        {"absolute path", {{"@/evil", "x"}}, nullptr},
        {"link member to an absolute path", {{"ln", "@", LINK}}, nullptr},
        {"link member climbing out", {{"sub/ln", "../../outside", LINK}}, nullptr},
        {"link member climbing out after a name", {{"sub/ln", "x/../../outside", LINK}}, nullptr},
        {"member written through a link member", {{"ln", "@", LINK}, {"ln/evil", "x"}}, nullptr},
        {"member written through an inside link member",
         {{"sub/", "", S_IFDIR | 0755}, {"ln", "sub", LINK}, {"ln/evil", "x"}},
         nullptr},
        {"member written through a link on disk", {{"ln/evil", "x"}}, "ln"},
        {"directory member over a link on disk", {{"ln/", "", S_IFDIR | 0700}}, "ln"},
        {"MS-DOS name climbing out with backslashes", {{"..\\outside\\evil", "x", 0, 0}}, nullptr},
        {"entries sharing one member's data (zip bomb)",
         {{"a", std::string(100000, '0')},
          {"b", "", FILE, 3, true, 0},
          {"c", "", FILE, 3, true, 0}},
         nullptr,
         ZIP_UNPACK_BOMB},
        {"entry pointing into another member's data (zip bomb)",
         {{"a", zt::local_record({"b", "inner", FILE, 3, false}), FILE, 3, false},
          {"b", "inner", FILE, 3, false, 0, 0, 30 + 1}},
         nullptr,
         ZIP_UNPACK_BOMB},
        {"declared sizes beyond the free space",
         {{"small", "x"}, {"big", "x", FILE, 3, true, -1, 1ull << 50}},
         nullptr,
         ZIP_UNPACK_BOMB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::TempDir t;
        std::string slot = t.path("slot"), outside = t.path("outside");
        mkdir(slot.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        std::vector<zt::ZipMember> members = c.members;
        for (zt::ZipMember& m : members) {
            for (std::string* s : {&m.name, &m.data}) {
                size_t at = s->find('@');
                if (at != std::string::npos) s->replace(at, 1, outside);
            }
        }
        ASSERT_TRUE(zt::write_zip(t.path("h.zip"), members));
        std::vector<std::string> before;
        if (c.link_on_disk) {
            ASSERT_EQ(0, symlink(outside.c_str(), (slot + "/" + c.link_on_disk).c_str()));
            before.push_back(c.link_on_disk);
        }
        int r = -1;
        unpack_quietly_into(t.path("h.zip"), slot, &r);
        EXPECT_EQ(c.result, r);
        EXPECT_TRUE(list_dir(outside).empty());
        EXPECT_EQ(0755u, mode_of(outside) & 07777);
        EXPECT_EQ(before, list_dir(slot));  // refused before anything was written
    }
}

// What a hostile archive may not do, a harmless one still does: a file
// replaces a link on disk (the link's target is untouched), and a link that
// stays inside is restored as a link.
TEST(ZeltaZip, ReplacesLinksOnDiskAndRestoresInsideLinks) {
    zt::TempDir t;
    std::string slot = t.path("slot");
    mkdir(slot.c_str(), 0755);
    zt::write_file(t.path("target"), "keep");
    ASSERT_EQ(0, symlink(t.path("target").c_str(), (slot + "/f").c_str()));
    ASSERT_TRUE(
        zt::write_zip_with_minizip(t.path("a.zip"), {{"f", "new"},
                                                     {"data/x", "data"},
                                                     {"lib/cur", "../data/x", S_IFLNK | 0777},
                                                     {"top", "lib/cur", S_IFLNK | 0777}}));
    int r = -1;
    unpack_quietly_into(t.path("a.zip"), slot, &r);
    ASSERT_EQ(0, r);
    EXPECT_TRUE(S_ISREG(mode_of(slot + "/f")));
    EXPECT_EQ("new", zt::read_file(slot + "/f"));
    EXPECT_EQ("keep", zt::read_file(t.path("target")));
    char buf[256] = {};
    ASSERT_GT(readlink((slot + "/lib/cur").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ("../data/x", buf);
    EXPECT_EQ("data", zt::read_file(slot + "/top"));
}

// In names from MS-DOS and Windows archives a backslash separates
// directories; in a Unix archive it is part of the name.
TEST(ZeltaZip, BackslashesOfMsDosArchivesSeparateDirectories) {
    zt::TempDir t;
    ASSERT_TRUE(zt::write_zip(
        t.path("a.zip"),
        {{"win\\sub\\f.txt", "dos", 0, 0}, {"win\\empty\\", "", 0, 0}, {"unix\\name", "unix"}}));
    int r = -1;
    unpack_quietly_into(t.path("a.zip"), t.path("slot"), &r);
    ASSERT_EQ(0, r);
    EXPECT_EQ("dos", zt::read_file(t.path("slot/win/sub/f.txt")));
    EXPECT_TRUE(S_ISDIR(mode_of(t.path("slot/win/empty"))));
    EXPECT_EQ("unix", zt::read_file(t.path("slot/unix\\name")));
    EXPECT_EQ(std::vector<std::string>({"unix\\name", "win"}), list_dir(t.path("slot")));
}

// A link of the archive's name, left by a task, is replaced by the new
// archive: what it points at is neither created nor changed.
TEST(ZeltaZip, PackingNeverWritesThroughALinkOfTheArchiveName) {
    for (bool target_exists : {false, true}) {
        SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
        zt::TempDir t;
        zt::write_file(t.path("x.txt"), "packed\n");
        if (target_exists) zt::write_file(t.path("target"), "keep");
        ASSERT_EQ(0, symlink(t.path("target").c_str(), t.path("temp.zip").c_str()));
        std::vector<std::string> files{t.path("x.txt")};
        EXPECT_EQ(0, zelta_zip(ZIP_PACK, t.path("temp.zip"), &files));
        EXPECT_TRUE(S_ISREG(mode_of(t.path("temp.zip"))));
        EXPECT_EQ(target_exists ? "keep" : "", zt::read_file(t.path("target")));
        EXPECT_EQ(target_exists, zt::file_exists(t.path("target")));
        EXPECT_EQ(0, sh(t.dir, "unzip -tq temp.zip"));
    }
}
