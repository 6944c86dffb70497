// Input and output archives through the built wrapper, in a temporary slot
// (standalone: no init data, no shared memory): the failures that end a job.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "slot.h"
#include "zip_writer.h"

namespace {

const char* TASK = "<task><application>task.sh</application></task>\n";

// job.xml of one task whose outputs matching pattern are packed into results.zip.
std::string job_packing(const char* pattern) {
    return std::string("<job_desc>\n") + TASK +
           "<zip_output><zipfilename>results.zip</zipfilename><filename>" + pattern +
           "</filename></zip_output>\n</job_desc>\n";
}

}  // namespace

TEST(Archives, NothingToPackEndsWithTwelve) {
    zt::Slot slot;
    slot.write_script("task.sh", "echo x > result.out\n");
    slot.write("job.xml", job_packing("^nothing$"));
    zt::WrapperRun o = zt::run_wrapper_in(slot);
    ASSERT_TRUE(o.run.exited);
    EXPECT_EQ(12, o.run.exit_code) << o.err;
    EXPECT_EQ("\nzip error: Nothing to do! (temp.zip)\n", o.out);
    EXPECT_FALSE(slot.exists("results.zip"));
    EXPECT_FALSE(slot.exists("temp.zip"));
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
}

// An input archive that reaches out of the slot, or that would unpack to far
// more than it holds (a zip bomb), stops the job before any task runs, and
// writes nothing, inside the slot or outside it.
TEST(Archives, HostileInputArchiveStopsTheJob) {
    struct Case {
        const char* what;
        bool bomb;
        const char* message;
    };
    const Case cases[] = {
        {"member outside the slot", false, "zelta_unzip() error: 4\n"},
        {"forty entries sharing one member", true, "zelta_unzip() error: -231\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::Slot slot;
        std::string base = slot.dir.substr(slot.dir.rfind('/') + 1);
        std::string outside = slot.dir + "-evil";
        std::vector<zt::ZipMember> members;
        if (c.bomb) {
            members.push_back({"ok.txt", std::string(4 << 20, '0')});
            for (int i = 1; i < 40; i++) {
                members.push_back({"copy" + std::to_string(i), "", S_IFREG | 0644, 3, true, 0});
            }
        } else {
            members = {{"ok.txt", "x"}, {"../" + base + "-evil", "x"}};
        }
        ASSERT_TRUE(zt::write_zip(slot.path("in.zip"), members));
        slot.write_script("task.sh", "touch ran\n");
        slot.write("job.xml",
                   std::string("<job_desc>\n<unzip_input><zipfilename>in.zip</zipfilename>"
                               "</unzip_input>\n") +
                       TASK + "</job_desc>\n");
        zt::WrapperRun o = zt::run_wrapper_in(slot);
        ASSERT_TRUE(o.run.exited);
        EXPECT_EQ(1, o.run.exit_code) << o.err;
        EXPECT_NE(std::string::npos, o.err.find(c.message)) << o.err;
        EXPECT_FALSE(zt::file_exists(outside));
        EXPECT_FALSE(slot.exists("ok.txt"));
        EXPECT_FALSE(slot.exists("copy1"));
        EXPECT_FALSE(slot.exists("ran"));
        EXPECT_TRUE(slot.exists("in.zip"));
        if (zt::file_exists(outside)) unlink(outside.c_str());
    }
}

// A task that leaves "temp.zip" as a link to a file outside the slot: the
// output archive is a new file in the slot, and the link's target is kept.
TEST(Archives, TempZipLeftAsALinkIsNotWrittenThrough) {
    zt::Slot slot;
    std::string outside = slot.dir + "-target";
    ASSERT_TRUE(zt::write_file(outside, "keep"));
    slot.write_script("task.sh", "echo x > result.out && ln -s '" + outside + "' temp.zip\n");
    slot.write("job.xml", job_packing("out$"));
    zt::WrapperRun o = zt::run_wrapper_in(slot);
    ASSERT_TRUE(o.run.exited);
    EXPECT_EQ(0, o.run.exit_code) << o.err;
    struct stat st;
    ASSERT_EQ(0, lstat(slot.path("results.zip").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("keep", zt::read_file(outside));
    unlink(outside.c_str());
}

// A wrapper killed right after its first checkpoint, before the initial file
// list existed: the restart makes the list, so the job's inputs stay out of
// the output archive.
TEST(Archives, RestartAfterAKillBeforeTheInitialListStillLeavesTheInputsOut) {
    zt::Slot slot;
    slot.write_script("task.sh", "echo x > result.dat\n");
    slot.write("input.dat", "input\n");
    slot.write("wrapper_checkpoint.txt", "0 0.000000\n");
    slot.write("job.xml", job_packing("dat$"));
    zt::WrapperRun o = zt::run_wrapper_in(slot);
    ASSERT_TRUE(o.run.exited);
    ASSERT_EQ(0, o.run.exit_code) << o.err;
    zt::RunResult l = zt::run({"/usr/bin/unzip", "-Z1", slot.path("results.zip")}, slot.dir, 30,
                              slot.path("names.txt"));
    ASSERT_TRUE(l.exited && l.exit_code == 0);
    EXPECT_EQ("result.dat\n", slot.read("names.txt"));
}

// The project's cores (--nthreads) compress the output archive; its bytes are
// those of a run without the argument. The run log tells what was packed.
TEST(Archives, OutputArchiveIsTheSameWithAndWithoutThreads) {
    const char* outputs =
        "seq 1 800000 > a.out && seq 1 300000 | gzip -n1 > b.out && seq 5 9 > c.out && "
        "touch -d '2024-05-06 07:08:09' a.out b.out c.out\n";
    std::string archives[2];
    for (int i = 0; i < 2; i++) {
        zt::Slot slot;
        slot.write_script("task.sh", outputs);
        slot.write("job.xml", job_packing("[.]out$"));
        std::vector<std::string> args;
        if (i == 1) args = {"--nthreads", "6"};
        zt::WrapperRun o = zt::run_wrapper_in(slot, args);
        ASSERT_TRUE(o.run.exited && o.run.exit_code == 0) << o.err;
        archives[i] = slot.read("results.zip");
        size_t in =
            slot.read("a.out").size() + slot.read("b.out").size() + slot.read("c.out").size();
        std::string line = "packed 3 members into results.zip: " + std::to_string(in) +
                           " bytes in, " + std::to_string(archives[i].size()) + " bytes out, ";
        EXPECT_NE(std::string::npos, slot.read("stderr.txt").find(line)) << slot.read("stderr.txt");
    }
    ASSERT_GT(archives[0].size(), 1000u);
    EXPECT_TRUE(archives[0] == archives[1]);
}
