// Archive settings from job.xml, the initial file list, file selection and
// the packing and unpacking steps, each in a temporary slot directory.
#include "wrapper/archives.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

TEST_F(Archives, InitialFileListThatCannotBeWrittenEndsTheWrapper) {
    ASSERT_EQ(0, mkdir("initial_file_list_temp", 0755));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_ENDS_WRAPPER, get_initial_file_list());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find(" can't create initial_file_list_temp: ")) << err;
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
}
