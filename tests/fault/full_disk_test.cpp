// A slot on a small file system that fills up at each step of a job. Where
// the step cannot wait (unpacking, recording the initial file list, packing)
// the wrapper says so and makes a temporary exit (status 0, the marker
// "zelta_temporary_exit" asking for a start in 600 s) with nothing lost; the
// test, as the client, frees the space and starts it again, and the job
// completes with nothing run twice. A checkpoint that cannot be written is
// tried again every second, and a completed task's checkpoint holds the next
// task back until it is written.
//
// Each slot is a 1 MiB tmpfs mounted by the test, so these tests need root
// (they are skipped otherwise). The run log keeps 128 KiB reserved beyond its
// end, so that its lines still reach it on the full file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "slot.h"
#include "zip/zelta_zip.h"

namespace {

const char* const TEMPORARY_EXIT_TEXT = "600\nWaiting for disk space\n";
const char* const NO_SPACE_LINE = "no space left on the slot's file system while";

// A shell line that fills the file system but for `room` bytes (rounded to
// its pages): the room is taken by a file first and given back at the end.
std::string fill_disk_leaving(size_t room) {
    std::string gap = room ? "head -c " + std::to_string(room) + " /dev/zero > gap\n" : "";
    return gap + "head -c 100M /dev/zero > filler 2>/dev/null\nrm -f gap\n";
}

// Appends one line to a file of runs: done before a task fills the disk.
std::string record_run(const std::string& task) { return "echo run >> " + task + ".runs\n"; }

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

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
        int fd = open(slot.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 128 << 10)) << strerror(errno);
        close(fd);
    }
    void TearDown() override {
        if (running > 0) zt::wait_child(running, 0);  // a test that failed half-way
        if (mounted) umount2(slot.dir.c_str(), MNT_DETACH);
    }

    // The wrapper's standard output and error (until the runtime sends the
    // latter to stderr.txt), kept off the small file system.
    zt::TempDir out_dir{"zelta-full-disk-out"};
    std::string out_path() const { return out_dir.path("stdout.txt"); }
    std::string err_path() const { return out_dir.path("stderr.txt"); }

    pid_t running = 0;  // the wrapper started and not yet waited for

    void start_wrapper() {
        unlink(out_path().c_str());
        unlink(err_path().c_str());
        // The client removes the markers of an earlier run before a start.
        unlink(slot.path("zelta_temporary_exit").c_str());
        running = zt::spawn({zt::wrapper_path()}, slot.dir, out_path(), err_path());
    }
    zt::RunResult wait_wrapper(double seconds) {
        zt::RunResult r = zt::wait_child(running, seconds);
        running = 0;
        return r;
    }
    zt::RunResult run_wrapper() {
        start_wrapper();
        return wait_wrapper(60);
    }

    // Everything the wrapper said: its own streams and the run log.
    std::string said() const {
        return zt::read_file(err_path()) + zt::read_file(out_path()) + slot.read("stderr.txt");
    }

    void free_space() { ASSERT_EQ(0, unlink(slot.path("filler").c_str())); }

    // Once the space is free again, a start completes the job.
    void completes_once_space_is_free() {
        free_space();
        zt::RunResult r = run_wrapper();
        ASSERT_TRUE(r.exited) << said();
        EXPECT_EQ(0, r.exit_code) << said();
        EXPECT_TRUE(slot.exists("zelta_finish_called")) << said();
        EXPECT_FALSE(slot.exists("zelta_temporary_exit"));
    }
};

// One step that cannot wait for space, the disk full when it comes.
struct StopCase {
    const char* name;
    // The job and its slot, the disk filled by the test or by the task.
    std::function<void(const zt::Slot&)> prepare;
    // What must hold after the temporary exit, and after the completion.
    std::function<void(const zt::Slot&)> stopped, completed;
    bool marker_fits;  // room for zelta_temporary_exit is left once the step gave up
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// Fills the disk from the test but for `room` bytes.
void fill(const zt::Slot& slot, size_t room) {
    ASSERT_EQ(0, zt::sh(slot.dir, fill_disk_leaving(room)));
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = (char)(rng() & 0xff);
    return s;
}

const std::string unpack_data = random_bytes(300000, 1);

const StopCase stop_cases[] = {
    {"Unpacking",
     [](const zt::Slot& slot) {
         zt::TempDir in;
         ASSERT_TRUE(zt::write_file(in.path("in.dat"), unpack_data));
         std::vector<std::string> members{in.path("in.dat")};
         ASSERT_EQ(0, zelta_zip(ZIP_PACK, slot.path("in.zip"), &members));
         slot.write_script("task.sh", record_run("task") + "wc -c < in.dat > size.txt\n");
         slot.write("job.xml", zt::job_xml("<unzip_input><zipfilename>in.zip</zipfilename>"
                                           "</unzip_input>\n" +
                                           zt::task_xml("<application>task.sh</application>")));
         fill(slot, 100000);
     },
     [](const zt::Slot& slot) {
         // The archive is kept for the restart, and no part of its member.
         EXPECT_TRUE(slot.exists("in.zip"));
         EXPECT_FALSE(slot.exists("in.dat"));
         EXPECT_FALSE(slot.exists("task.runs"));
         EXPECT_NE(0, zt::sh(slot.dir, "ls -A | grep -q '^\\.zelta_unzip'"));
     },
     [](const zt::Slot& slot) {
         EXPECT_FALSE(slot.exists("in.zip"));
         EXPECT_EQ(unpack_data, slot.read("in.dat"));
         EXPECT_EQ("300000\n", slot.read("size.txt"));
     },
     true},
    {"InitialFileList",
     [](const zt::Slot& slot) {
         // A first start: the first checkpoint fits in the room left, the
         // list of the 500 input files does not.
         for (int i = 0; i < 500; i++) {
             char name[80];
             snprintf(name, sizeof name, "input_%03d_with_a_name_long_enough_to_fill_the_list", i);
             slot.write(name, "");
         }
         slot.write_script("task.sh", record_run("task") + "echo ran > ran\n");
         slot.write("job.xml", zt::job_xml(zt::task_xml("<application>task.sh</application>") +
                                           "<zip_output><zipfilename>result.zip</zipfilename>"
                                           "<filename>^ran$</filename><filename>^input_</filename>"
                                           "</zip_output>\n"));
         fill(slot, 8192);
     },
     [](const zt::Slot& slot) {
         EXPECT_FALSE(slot.exists("initial_file_list"));
         EXPECT_FALSE(slot.exists("initial_file_list_temp"));
         EXPECT_FALSE(slot.exists("task.runs"));
     },
     [](const zt::Slot& slot) {
         // The inputs were listed as initial files: only the task's output
         // is packed.
         zt::TempDir out;
         std::vector<std::string> into{out.dir};
         ASSERT_EQ(0, zelta_zip(ZIP_UNPACK, slot.path("result.zip"), &into));
         std::string names;
         zt::sh(out.dir, "ls -A", &names);
         EXPECT_EQ("ran\n", names);
     },
     true},
    {"InitialFileListWithNoRoomEvenForTheMarker",
     [](const zt::Slot& slot) {
         // A restart after a kill between the first checkpoint and the list:
         // the list is made now, on a file system with no room at all.
         slot.write("wrapper_checkpoint.txt", "0 0.000000\n");
         slot.write_script("task.sh", record_run("task") + "echo ran > ran\n");
         slot.write("job.xml", zt::job_xml(zt::task_xml("<application>task.sh</application>") +
                                           "<zip_output><zipfilename>result.zip</zipfilename>"
                                           "<filename>^ran$</filename></zip_output>\n"));
         fill(slot, 0);
     },
     [](const zt::Slot& slot) {
         EXPECT_FALSE(slot.exists("initial_file_list"));
         EXPECT_FALSE(slot.exists("initial_file_list_temp"));
         EXPECT_FALSE(slot.exists("task.runs"));
     },
     [](const zt::Slot& slot) { EXPECT_TRUE(slot.exists("result.zip")); }, false},
    {"Packing",
     [](const zt::Slot& slot) {
         // The task leaves room for its checkpoint, not for 300 KB of output
         // that does not compress.
         slot.write_script("task.sh", record_run("task") + "head -c 300000 /dev/urandom > out1\n" +
                                          fill_disk_leaving(8192));
         slot.write("job.xml", zt::job_xml(zt::task_xml("<application>task.sh</application>") +
                                           "<zip_output><zipfilename>result.zip</zipfilename>"
                                           "<filename>^out</filename></zip_output>\n"));
     },
     [](const zt::Slot& slot) {
         EXPECT_FALSE(slot.exists("result.zip"));
         EXPECT_FALSE(slot.exists("temp.zip"));
         EXPECT_EQ(0, strncmp(slot.read("wrapper_checkpoint.txt").c_str(), "1 ", 2));
     },
     [](const zt::Slot& slot) {
         zt::TempDir out;
         std::vector<std::string> into{out.dir};
         ASSERT_EQ(0, zelta_zip(ZIP_UNPACK, slot.path("result.zip"), &into));
         EXPECT_EQ(slot.read("out1"), zt::read_file(out.path("out1")));
     },
     true},
};

class FullDiskStop : public FullDisk, public testing::WithParamInterface<StopCase> {};

TEST_P(FullDiskStop, TemporaryExitThenTheJobCompletesOnceWithSpace) {
    const StopCase& c = GetParam();
    c.prepare(slot);
    if (HasFatalFailure()) return;
    zt::RunResult r = run_wrapper();
    ASSERT_TRUE(r.exited) << said();
    EXPECT_EQ(0, r.exit_code) << said();
    EXPECT_EQ(1u, count_of(said(), NO_SPACE_LINE)) << said();
    // The marker, or (when even that cannot be written) no file of its name.
    if (c.marker_fits) {
        EXPECT_EQ(TEMPORARY_EXIT_TEXT, slot.read("zelta_temporary_exit"));
    } else {
        EXPECT_FALSE(slot.exists("zelta_temporary_exit")) << slot.read("zelta_temporary_exit");
    }
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
    c.stopped(slot);

    completes_once_space_is_free();
    EXPECT_EQ("run\n", slot.read("task.runs"));
    c.completed(slot);
}

INSTANTIATE_TEST_SUITE_P(Steps, FullDiskStop, testing::ValuesIn(stop_cases),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });

// A checkpoint that cannot be written while the job runs: the job waits for
// it as the case says, and goes on once the space is free.
struct WaitCase {
    const char* name;
    const char* t1_body;     // after its run is recorded; fills the disk
    const char* t1_element;  // more of its <task> element
    // The lines said while the checkpoint cannot be written, each once.
    std::vector<std::string> lines;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

const WaitCase wait_cases[] = {
    // Checkpoints mid-task (the file's first sight is no checkpoint, its
    // next change is), then holds on until the space is free and a little
    // more, so that its checkpoint is written while it runs.
    {"MidTaskCheckpoint",
     "touch ck; sleep 1.2; touch ck\n"
     "i=0; while [ -f filler ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
     "sleep 2\n",
     "<checkpoint_filename>ck</checkpoint_filename>",
     {"checkpoint not written: ", "; tried again every second"}},
    // Completes with the disk full: task 2 waits for task 1's checkpoint.
    {"TaskCompletion",
     "",
     "",
     {"checkpoint not written: ", "; tried again every second",
      "task 1 completed; the next task waits until the checkpoint is written"}},
};

class FullDiskWait : public FullDisk, public testing::WithParamInterface<WaitCase> {};

TEST_P(FullDiskWait, NextTaskWaitsForTheCheckpointAndTheJobGoesOnWithSpace) {
    const WaitCase& c = GetParam();
    slot.write_script("t1.sh", record_run("t1") + fill_disk_leaving(0) + c.t1_body);
    slot.write_script("t2.sh", record_run("t2") + "cp wrapper_checkpoint.txt seen_by_t2\n");
    slot.write("job.xml", zt::job_xml(zt::task_xml(std::string("<application>t1.sh</application>") +
                                                   c.t1_element) +
                                      zt::task_xml("<application>t2.sh</application>")));
    start_wrapper();
    const std::string& last = c.lines.back();
    bool seen = zt::wait_for([&] { return said().find(last) != std::string::npos; }, 30);
    if (!seen) {
        zt::RunResult r = wait_wrapper(1);
        FAIL() << "no line \"" << last << "\" within 30 s; the wrapper "
               << (r.timed_out ? "still ran" : "had ended") << "\n"
               << said();
    }
    // Two polls more: the attempts go on without a line each, and task 2
    // waits.
    usleep(2500 * 1000);
    std::string text = said();
    for (const std::string& line : c.lines) EXPECT_EQ(1u, count_of(text, line)) << line << text;
    EXPECT_FALSE(slot.exists("t2.runs")) << "task 2 started before task 1's checkpoint";
    EXPECT_FALSE(slot.exists("wrapper_checkpoint_temp.txt"));

    free_space();
    zt::RunResult r = wait_wrapper(60);
    ASSERT_TRUE(r.exited) << said();
    EXPECT_EQ(0, r.exit_code) << said();
    EXPECT_EQ(1u, count_of(said(), "checkpoint written after ")) << said();
    EXPECT_EQ("run\n", slot.read("t1.runs"));
    EXPECT_EQ("run\n", slot.read("t2.runs"));
    EXPECT_EQ(0, strncmp(slot.read("seen_by_t2").c_str(), "1 ", 2)) << slot.read("seen_by_t2");
    EXPECT_EQ(0, strncmp(slot.read("wrapper_checkpoint.txt").c_str(), "2 ", 2));
    EXPECT_TRUE(slot.exists("zelta_finish_called"));
}

INSTANTIATE_TEST_SUITE_P(Steps, FullDiskWait, testing::ValuesIn(wait_cases),
                         [](const testing::TestParamInfo<WaitCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
