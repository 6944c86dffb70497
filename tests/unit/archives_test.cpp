// Archive settings from job.xml, the initial file list, file selection and
// the packing and unpacking steps, each in a temporary slot directory.
#include "wrapper/archives.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "regex/regexp.h"
#include "regex/regexp_memory.h"
#include "slot.h"
#include "zip/zelta_zip.h"

namespace {

// Runs each test inside a fresh slot directory with empty archive settings.
class Archives : public ::testing::Test {
   protected:
    zt::Slot slot;
    ArchiveSettings archives;
    std::vector<std::string>& unzip_filenames = archives.unzip_filenames;
    std::string& zip_filename = archives.zip_filename;
    std::vector<tag_regexp*>& zip_patterns = archives.zip_patterns;
    char old_cwd[1024] = {};

    void SetUp() override {
        ASSERT_NE(nullptr, getcwd(old_cwd, sizeof old_cwd));
        ASSERT_EQ(0, chdir(slot.dir.c_str()));
        unzip_filenames.clear();
        zip_filename.clear();
    }
    void TearDown() override {
        // The wrapper keeps its patterns for good; tests release theirs.
        for (tag_regexp* re : zip_patterns) re_cfree(re);
        zip_patterns.clear();
        ASSERT_EQ(0, chdir(old_cwd));
    }

    // Feeds `xml` (the content after the element's start tag) to `reader`;
    // returns its result and the standard error it wrote.
    // With err null, standard error is left alone.
    int read_element(int (*reader)(XML_PARSER&, ArchiveSettings&), const std::string& xml,
                     std::string* err) {
        FILE* f = fmemopen(const_cast<char*>(xml.data()), xml.size(), "r");
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        if (err) testing::internal::CaptureStderr();
        int r = reader(xp, archives);
        if (err) *err = testing::internal::GetCapturedStderr();
        fclose(f);
        return r;
    }

    void add_pattern(const char* p) {
        read_element(parse_zip_output, std::string("<filename>") + p + "</filename></zip_output>",
                     nullptr);
    }
};

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST_F(Archives, ReadsArchiveSettings) {
    std::string err;
    EXPECT_EQ(0, read_element(parse_unzip_input,
                              "<zipfilename>a.zip</zipfilename><bogus/>"
                              "<zipfilename> b c.zip </zipfilename></unzip_input><after/>",
                              &err));
    EXPECT_EQ(std::vector<std::string>({"a.zip", "b c.zip"}), unzip_filenames);
    EXPECT_NE(std::string::npos, err.find(" unexpected tag in job.xml: bogus/\n")) << err;

    // Two zip_output elements: the last name wins, the patterns of both count.
    EXPECT_EQ(0, read_element(parse_zip_output,
                              "<zipfilename>first.zip</zipfilename><filename>out</filename>"
                              "stray</zip_output>",
                              &err));
    EXPECT_NE(std::string::npos, err.find(" unexpected tag in job.xml: stray\n")) << err;
    EXPECT_EQ(0, read_element(parse_zip_output,
                              "<filename>^log</filename><zipfilename>last.zip</zipfilename>"
                              "</zip_output>",
                              &err));
    EXPECT_EQ("last.zip", zip_filename);
    EXPECT_EQ(2u, zip_patterns.size());

    // Cut off by the end of the file.
    EXPECT_EQ(-112, read_element(parse_unzip_input, "<zipfilename>c.zip</zipfilename>", &err));
    EXPECT_EQ(-112, read_element(parse_zip_output, "<filename>x</filename>", &err));
}

// A failure that ends the wrapper comes back, reported, as ERR_ENDS_WRAPPER
// (main ends the process with status 1).
TEST_F(Archives, PatternThatDoesNotCompileEndsTheWrapper) {
    std::string err;
    EXPECT_EQ(ERR_ENDS_WRAPPER,
              read_element(parse_zip_output, "<filename>a(b</filename></zip_output>", &err));
    EXPECT_TRUE(
        std::regex_search(err, std::regex("REGEXP ERROR: .*\n(.|\n)*re_comp_w\\(\\) failed: -4\n")))
        << err;
}

// The list holds every name, hidden ones too, and only those there when it
// was made; names are compared without surrounding whitespace, so a file
// whose name ends in spaces is never excluded.
TEST_F(Archives, InitialFileListRecordsTheSlot) {
    slot.write("job.xml", "x");
    slot.write(".hidden", "x");
    slot.write("ends in space ", "x");
    get_initial_file_list();
    EXPECT_FALSE(slot.exists("initial_file_list_temp"));
    std::string text = slot.read("initial_file_list");
    EXPECT_NE(std::string::npos, text.find(".hidden\n"));
    EXPECT_NE(std::string::npos, text.find("ends in space \n"));

    std::vector<std::string> names;
    read_initial_file_list(names);
    EXPECT_EQ(sorted({".hidden", "ends in space", "job.xml"}), sorted(names));

    // A line longer than 255 characters is taken up to 255 characters.
    slot.write("initial_file_list", std::string(300, 'n') + "\nnext\n");
    names.clear();
    read_initial_file_list(names);
    EXPECT_EQ(std::vector<std::string>({std::string(255, 'n'), "next"}), names);

    unlink("initial_file_list");
    names.clear();
    read_initial_file_list(names);
    EXPECT_TRUE(names.empty());
}

// A directory in the temporary file's place cannot be removed: the slot is
// damaged.
TEST_F(Archives, InitialFileListThatCannotBeWrittenEndsTheWrapper) {
    ASSERT_EQ(0, mkdir("initial_file_list_temp", 0755));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_ENDS_WRAPPER, get_initial_file_list());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              err.find("slot damaged: initial_file_list_temp is a directory; nothing is read or "
                       "written through it\n"))
        << err;
    EXPECT_FALSE(slot.exists("initial_file_list"));
}

TEST_F(Archives, SelectsNewFilesThatMatchAPattern) {
    slot.write("output.txt", "in the initial list");
    slot.write("input.dat", "x");
    get_initial_file_list();
    add_pattern("out");
    add_pattern("^log");
    slot.write("result.out", "x");
    slot.write("log1", "x");
    slot.write("catalog", "x");  // "log" but not at the start
    slot.write("new.dat", "x");
    mkdir("outdir", 0755);
    std::vector<std::string> files;
    get_zip_inputs(archives, files);
    EXPECT_EQ(sorted({"log1", "outdir", "result.out"}), sorted(files));
}

TEST_F(Archives, PacksTheOutputArchiveOnce) {
    add_pattern("\\.out$");
    zip_filename = "results.zip";
    slot.write("a.out", "alpha");
    slot.write("b.out", "beta");
    do_zip_outputs(archives, 1);
    EXPECT_FALSE(slot.exists("temp.zip"));
    ASSERT_TRUE(slot.exists("results.zip"));
    zt::TempDir out;
    std::vector<std::string> target{out.dir};
    ASSERT_EQ(0, zelta_zip(ZIP_UNPACK, "results.zip", &target));
    EXPECT_EQ("alpha", zt::read_file(out.path("a.out")));
    EXPECT_EQ("beta", zt::read_file(out.path("b.out")));

    // An archive already there is kept as it is.
    slot.write("results.zip", "from an earlier run");
    do_zip_outputs(archives, 1);
    EXPECT_EQ("from an earlier run", slot.read("results.zip"));

    // No output archive configured: nothing happens.
    zip_filename.clear();
    do_zip_outputs(archives, 1);
    EXPECT_FALSE(slot.exists("temp.zip"));
}

// A "temp.zip" left by an interrupted run matches the pattern too: it is
// replaced, never packed into itself.
TEST_F(Archives, StaleTempZipIsNotPackedIntoItself) {
    add_pattern("\\.zip$");
    zip_filename = "results.zip";
    slot.write("temp.zip", "left by an interrupted run");
    slot.write("data.zip", "a new output");
    testing::internal::CaptureStderr();
    do_zip_outputs(archives, 1);
    testing::internal::GetCapturedStderr();
    zt::TempDir out;
    std::vector<std::string> target{out.dir};
    ASSERT_EQ(0, zelta_zip(ZIP_UNPACK, "results.zip", &target));
    EXPECT_EQ(std::vector<std::string>{"data.zip"}, list_dir(out.dir));
}

TEST_F(Archives, NothingToPackEndsWithTwelve) {
    add_pattern("^nothing-matches$");
    zip_filename = "results.zip";
    slot.write("a.out", "alpha");
    testing::internal::CaptureStdout();
    EXPECT_EQ(12, do_zip_outputs(archives, 1));
    EXPECT_EQ("\nzip error: Nothing to do! (temp.zip)\n", testing::internal::GetCapturedStdout());
    EXPECT_FALSE(slot.exists("results.zip"));
    EXPECT_FALSE(slot.exists("temp.zip"));
}

// A link matching the pattern once put a file from outside the slot into
// the archive the client uploads: only regular files are packed, and each
// name left out gets its line.
TEST_F(Archives, PacksOnlyTheSlotsRegularFiles) {
    zt::TempDir outside;
    zt::write_file(outside.path("client_state.xml"), "<account_key>SECRET</account_key>");
    add_pattern("^out");
    zip_filename = "results.zip";
    slot.write("out.txt", "mine");
    ASSERT_EQ(0, symlink(outside.path("client_state.xml").c_str(), "out_link"));
    ASSERT_EQ(0, mkfifo("out_fifo", 0644));
    ASSERT_EQ(0, mkdir("out_dir", 0755));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, do_zip_outputs(archives, 2));
    std::string err = testing::internal::GetCapturedStderr();
    for (const char* line : {"zip warning: not packed: out_link is a symbolic link\n",
                             "zip warning: not packed: out_fifo is a FIFO\n",
                             "zip warning: not packed: out_dir is a directory\n"}) {
        EXPECT_NE(std::string::npos, err.find(line)) << err;
    }
    zt::TempDir out;
    std::vector<std::string> target{out.dir};
    ASSERT_EQ(0, zelta_zip(ZIP_UNPACK, "results.zip", &target));
    EXPECT_EQ(std::vector<std::string>{"out.txt"}, list_dir(out.dir));
    EXPECT_EQ(std::string::npos, slot.read("results.zip").find("SECRET"));

    // With nothing else left: nothing to do.
    unlink("results.zip");
    unlink("out.txt");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(12, do_zip_outputs(archives, 1));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("\nzip error: Nothing to do! (temp.zip)\n", testing::internal::GetCapturedStdout());
}

// Something of the archive's name that a wrapper did not make (the client
// would upload it, or what a link names), or an initial file list that is
// not the wrapper's, is a damaged slot: packing ends with its line.
TEST_F(Archives, DamagedSlotEndsPackingWithItsLine) {
    zt::TempDir outside;
    std::string secret = outside.path("secret.txt");
    struct {
        const char* name;
        std::function<void()> plant;
        const char* line;
    } cases[] = {
        {"archive is a link", [&] { symlink(secret.c_str(), "results.zip"); },
         "slot damaged: results.zip is a symbolic link"},
        {"archive is a hard link", [&] { link(secret.c_str(), "results.zip"); },
         "slot damaged: results.zip is a file with other hard links"},
        {"list is a link", [&] { symlink(secret.c_str(), "initial_file_list"); },
         "slot damaged: initial_file_list is a symbolic link"},
        {"list is a FIFO", [&] { mkfifo("initial_file_list", 0644); },
         "slot damaged: initial_file_list is a FIFO"},
    };
    add_pattern("^out");
    zip_filename = "results.zip";
    slot.write("out.txt", "mine");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        zt::write_file(secret, "secret\n");
        c.plant();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ERR_ENDS_WRAPPER, do_zip_outputs(archives, 1));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(c.line)) << err;
        EXPECT_EQ("secret\n", zt::read_file(secret));
        EXPECT_FALSE(slot.exists("temp.zip"));
        unlink("results.zip");
        unlink("initial_file_list");
    }
}

TEST_F(Archives, UnpacksAndDeletesInputArchives) {
    // Made in a scratch directory, then moved into the slot.
    zt::TempDir scratch;
    zt::write_file(scratch.path("in.txt"), "input");
    std::vector<std::string> files{scratch.path("in.txt")};
    ASSERT_EQ(0, zelta_zip(ZIP_PACK, slot.path("one.zip"), &files));
    unzip_filenames = {"missing.zip", "one.zip"};
    EXPECT_EQ(0, do_unzip_inputs(archives));
    EXPECT_EQ("input", slot.read("in.txt"));
    EXPECT_FALSE(slot.exists("one.zip"));
    EXPECT_EQ(0, do_unzip_inputs(archives));  // nothing left to unpack, nothing happens

    slot.write("bad.zip", "<soft_link>../x.zip</soft_link>\n");
    unzip_filenames = {"bad.zip"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_ENDS_WRAPPER, do_unzip_inputs(archives));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("zelta_unzip() error: 9\n")) << err;

    // A FIFO would hold the unpacker for good.
    ASSERT_EQ(0, mkfifo("fifo.zip", 0644));
    unzip_filenames = {"fifo.zip"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_ENDS_WRAPPER, do_unzip_inputs(archives));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("slot damaged: fifo.zip is a FIFO")) << err;
}

// Packing with options: the line says the CPU time, which the caller gets
// too (0 when an earlier run's archive is there); a control that stops it
// leaves nothing and no line (its caller says why it stopped).
TEST_F(Archives, PackingTellsItsCpuTimeAndStopsWhenTold) {
    add_pattern("\\.out$");
    zip_filename = "results.zip";
    ASSERT_EQ(0, zt::sh(slot.dir, "seq 1 300000 > a.out && head -c 200000 /dev/urandom > b.out"));
    PackOptions options;
    options.threads = 2;
    options.piece_size = 65536;
    int asked = 0;
    options.control = [&] {
        asked++;
        return PackControl::RUN;
    };
    double cpu = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, do_zip_outputs(archives, options, &cpu));
    std::string err = testing::internal::GetCapturedStderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m,
                                  std::regex("packed 2 members into results.zip: [0-9]+ bytes in, "
                                             "[0-9]+ bytes out, [0-9.]+ s, ([0-9.]+) s of CPU\n")))
        << err;
    EXPECT_GT(cpu, 0.0);
    EXPECT_LE(atof(m[1].str().c_str()), cpu + 0.005);
    EXPECT_GT(asked, 0);
    EXPECT_EQ(0, zt::sh(slot.dir, "unzip -tq results.zip"));
    // With nothing to pack the figure is 0 exactly: no packing to credit.
    EXPECT_EQ(0, do_zip_outputs(archives, options, &cpu));
    EXPECT_EQ(0.0, cpu);

    unlink("results.zip");
    options.control = [] { return PackControl::STOP; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_JOB_STOPPED, do_zip_outputs(archives, options, &cpu));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_FALSE(slot.exists("temp.zip"));
    EXPECT_FALSE(slot.exists("results.zip"));
}

namespace {

// The slot on a file system of 1 MiB that the test mounts (root only): a
// step that fills it says so in its line and leaves the slot so that a
// restart does the step again.
class ArchivesOnASmallDisk : public Archives {
   protected:
    bool mounted = false;
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
        if (mount("tmpfs", slot.dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
            GTEST_SKIP() << "can't mount a tmpfs: " << strerror(errno);
        }
        mounted = true;
        Archives::SetUp();
    }
    void TearDown() override {
        if (!mounted) return;
        Archives::TearDown();
        umount2(slot.dir.c_str(), MNT_DETACH);
    }
    // Takes the file system's last free block.
    void fill() { zt::sh(slot.dir, "head -c 2M /dev/zero > filler 2>/dev/null"); }
    void make_room() { ASSERT_EQ(0, unlink("filler")); }
};

}  // namespace

// Members whose sizes fit the free space but whose blocks do not (400 files
// of 10 bytes, a page each): the archive is kept, and once there is room it
// is unpacked whole and deleted.
TEST_F(ArchivesOnASmallDisk, UnpackingThatFillsTheDiskKeepsTheArchive) {
    zt::TempDir scratch;
    ASSERT_EQ(0, zt::sh(scratch.dir, "for i in $(seq 1 400); do echo member-$i > f$i; done"));
    std::vector<std::string> files;
    for (int i = 1; i <= 400; i++) files.push_back(scratch.path("f" + std::to_string(i)));
    ASSERT_EQ(0, zelta_zip(ZIP_PACK, slot.path("in.zip"), &files));
    unzip_filenames = {"in.zip"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_NO_SPACE, do_unzip_inputs(archives));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              err.find("no space left on the slot's file system while unpacking in.zip\n"))
        << err;
    EXPECT_TRUE(slot.exists("in.zip"));

    ASSERT_EQ(0, mount(nullptr, slot.dir.c_str(), nullptr, MS_REMOUNT, "size=8m"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, do_unzip_inputs(archives));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(slot.exists("in.zip"));
    EXPECT_EQ("member-400\n", slot.read("f400"));
}

TEST_F(ArchivesOnASmallDisk, InitialFileListOnAFullDiskIsLeftForARestart) {
    slot.write("input.dat", "x");
    fill();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_NO_SPACE, get_initial_file_list());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              err.find("no space left on the slot's file system while recording the initial file "
                       "list\n"))
        << err;
    EXPECT_FALSE(slot.exists("initial_file_list"));
    EXPECT_FALSE(slot.exists("initial_file_list_temp"));
    make_room();
    EXPECT_EQ(0, get_initial_file_list());
    EXPECT_NE(std::string::npos, slot.read("initial_file_list").find("input.dat\n"));
}

// Nothing is left under either name, nothing goes to standard output (no
// "zip error": the wrapper does not end with packing's status), and once
// there is room the same call packs.
TEST_F(ArchivesOnASmallDisk, PackingOnAFullDiskLeavesNoArchive) {
    add_pattern("\\.out$");
    zip_filename = "results.zip";
    ASSERT_EQ(0, zt::sh(slot.dir, "head -c 300000 /dev/urandom > a.out"));
    fill();
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ERR_NO_SPACE, do_zip_outputs(archives, threads));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_NE(std::string::npos,
                  err.find("no space left on the slot's file system while packing results.zip\n"))
            << err;
        EXPECT_FALSE(slot.exists("temp.zip"));
        EXPECT_FALSE(slot.exists("results.zip"));
    }
    make_room();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, do_zip_outputs(archives, 2));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, zt::sh(slot.dir, "unzip -tq results.zip"));
}
