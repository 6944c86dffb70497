// The wrapper killed again and again while its tasks checkpoint, and
// restarted in the same slot each time, as the client would.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "slot.h"

namespace {

TEST(DriverSlow, KilledWrapperNeverLeavesATornCheckpointAndResumes) {
    zt::Slot slot;
    std::string tasks;
    for (const char* name : {"a", "b", "c"}) {
        // Each task checkpoints (changes the file's time) a few times a
        // second and records its completion.
        slot.write_script(std::string(name) + ".sh",
                          "i=0\n"
                          "while [ $i -lt 8 ]; do echo $i > ck; sleep 0.3; i=$((i+1)); done\n"
                          "echo " +
                              std::string(name) + " >> log\n");
        tasks += "<task><application>" + std::string(name) +
                 ".sh</application><checkpoint_filename>ck</checkpoint_filename></task>\n";
    }
    slot.write("job.xml", "<job_desc>\n" + tasks + "</job_desc>\n");

    srand((unsigned)getpid());
    int kills = 0, checkpoints_seen = 0;
    for (; kills < 15; kills++) {
        pid_t pid = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
        usleep((useconds_t)(300000 + rand() % 2200000));
        kill(pid, SIGKILL);
        zt::RunResult r = zt::wait_child(pid, 10);
        if (r.exited) break;  // the job completed before the kill
        std::string text = slot.read("wrapper_checkpoint.txt");
        if (text.empty() && !slot.exists("wrapper_checkpoint.txt")) continue;
        ASSERT_TRUE(zt::whole_checkpoint_line(text))
            << "after kill " << kills << ": [" << text << "]";
        checkpoints_seen++;
    }
    zt::RunResult last = zt::run({zt::wrapper_path()}, slot.dir, 120);
    ASSERT_TRUE(last.exited);
    EXPECT_EQ(0, last.exit_code) << slot.read("stderr.txt");
    EXPECT_GT(checkpoints_seen, 0);
    EXPECT_EQ("3 ", slot.read("wrapper_checkpoint.txt").substr(0, 2));

    // Every task completed, in order; a task may have run again when the
    // kill fell between its end and the checkpoint that records it.
    std::string order;
    std::istringstream log(slot.read("log"));
    for (std::string line; std::getline(log, line);) {
        if (order.empty() || order.back() != line[0]) order += line[0];
    }
    EXPECT_EQ("abc", order) << slot.read("log");
    printf("kills: %d, checkpoints read after a kill: %d\n", kills, checkpoints_seen);
}

}  // namespace
