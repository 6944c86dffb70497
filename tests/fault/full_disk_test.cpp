// A slot on a small file system that the job fills up: a checkpoint that
// cannot be written is skipped and the job goes on; an output archive that
// cannot be written fails with a clear message and leaves nothing under the
// archive's name; a first start that cannot record the initial file list
// stops before any task runs. Each slot is a 1 MiB tmpfs mounted by the test,
// so these tests need root (they are skipped otherwise).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "slot.h"
#include "zip/zelta_zip.h"

namespace {

class FullDisk : public testing::Test {
   protected:
    zt::Slot slot;
    bool mounted = false;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
        if (mount("tmpfs", slot.dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") !=
            0) {
            GTEST_SKIP() << "can't mount a tmpfs: " << strerror(errno);
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted) umount2(slot.dir.c_str(), MNT_DETACH);
    }

    zt::RunResult run_wrapper() {
        unlink(out_path().c_str());
        unlink(err_path().c_str());
        return zt::run({zt::wrapper_path()}, slot.dir, 60, out_path(), err_path());
    }
    // The wrapper's standard output and error (until the runtime sends the
    // latter to stderr.txt), kept off the small file system.
    std::string out_path() const { return out_dir.path("stdout.txt"); }
    std::string err_path() const { return out_dir.path("stderr.txt"); }
    zt::TempDir out_dir{"zelta-full-disk-out"};
};

// Fills the file system to the last block; a task line.
const char* const fill_disk = "head -c 100M /dev/zero > filler 2>/dev/null || true\n";

TEST_F(FullDisk, CheckpointThatCannotBeWrittenIsSkippedAndTheJobGoesOn) {
    // t0 completes normally (checkpoint "1 ..."); t1 fills the disk, then
    // checkpoints and ends while the wrapper cannot write its checkpoint; t2
    // frees the space and records what the checkpoint file then held.
    slot.write_script("t0.sh", "echo t0 > t0.ran\n");
    slot.write_script(
        "t1.sh", std::string(fill_disk) + "sleep 1.2; touch ck; sleep 1.5; touch ck; sleep 1.5\n");
    slot.write_script("t2.sh", "rm -f filler\ncp wrapper_checkpoint.txt seen_by_t2\n");
    slot.write("job.xml",
               "<job_desc>\n"
               "<task><application>t0.sh</application></task>\n"
               "<task><application>t1.sh</application>"
               "<checkpoint_filename>ck</checkpoint_filename></task>\n"
               "<task><application>t2.sh</application></task>\n"
               "</job_desc>\n");
    zt::RunResult r = run_wrapper();
    ASSERT_TRUE(r.exited) << slot.read("stderr.txt");
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");
    EXPECT_TRUE(slot.exists("t0.ran"));
    // The failed writes left the last good checkpoint whole, and no
    // temporary file behind.
    EXPECT_EQ("1 ", slot.read("seen_by_t2").substr(0, 2)) << slot.read("seen_by_t2");
    EXPECT_EQ("3 ", slot.read("wrapper_checkpoint.txt").substr(0, 2));
    EXPECT_FALSE(slot.exists("wrapper_checkpoint_temp.txt"));
    EXPECT_TRUE(slot.exists("zelta_finish_called"));
}

TEST_F(FullDisk, OutputArchiveThatCannotBeWrittenFailsAndLeavesNoArchive) {
    // The task writes 300 KB of output that does not compress, then fills
    // the disk; a run after the space was freed finds its output there and
    // ends at once.
    slot.write_script("task.sh",
                      "[ -f out1 ] && exit 0\n"
                      "head -c 300000 /dev/urandom > out1\n" +
                          std::string(fill_disk));
    slot.write("job.xml",
               "<job_desc>\n"
               "<task><application>task.sh</application></task>\n"
               "<zip_output><zipfilename>result.zip</zipfilename>"
               "<filename>^out</filename></zip_output>\n"
               "</job_desc>\n");
    zt::RunResult r = run_wrapper();
    ASSERT_TRUE(r.exited);
    EXPECT_NE(0, r.exit_code);
    std::string out = zt::read_file(out_path());
    EXPECT_NE(std::string::npos, out.find("zip error:")) << "stdout: " << out;
    EXPECT_FALSE(slot.exists("result.zip"));
    EXPECT_FALSE(slot.exists("temp.zip"));
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
    printf("archive on a full disk: exit status %d, message: %s\n", r.exit_code, out.c_str());

    // Once there is room again, a restart in the same slot packs the archive.
    ASSERT_EQ(0, unlink(slot.path("filler").c_str()));
    r = run_wrapper();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt") << zt::read_file(out_path());
    ASSERT_TRUE(slot.exists("result.zip"));
    zt::TempDir unpacked;
    std::vector<std::string> into{unpacked.dir};
    ASSERT_EQ(0, zelta_zip(ZIP_UNPACK, slot.path("result.zip"), &into));
    EXPECT_EQ(slot.read("out1"), zt::read_file(unpacked.path("out1")));
}

TEST_F(FullDisk, FirstStartThatCannotRecordTheInitialFilesStopsBeforeAnyTask) {
    slot.write_script("task.sh", "echo ran > ran\n");
    slot.write("job.xml",
               "<job_desc>\n"
               "<task><application>task.sh</application></task>\n"
               "<zip_output><zipfilename>result.zip</zipfilename>"
               "<filename>^ran$</filename></zip_output>\n"
               "</job_desc>\n");
    slot.write("input.dat", std::string(600000, 'x'));
    zt::run({"/bin/sh", "-c", fill_disk}, slot.dir, 30);
    zt::RunResult r = run_wrapper();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(1, r.exit_code);
    EXPECT_NE(std::string::npos, zt::read_file(err_path()).find("initial_file_list"))
        << zt::read_file(err_path());
    EXPECT_FALSE(slot.exists("ran"));
    EXPECT_FALSE(slot.exists("initial_file_list"));

    // With room again the job starts as a first start and completes.
    ASSERT_EQ(0, unlink(slot.path("filler").c_str()));
    r = run_wrapper();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");
    EXPECT_TRUE(slot.exists("result.zip"));
    EXPECT_EQ(std::string::npos, slot.read("initial_file_list").find("ran\n"));
}

}  // namespace
