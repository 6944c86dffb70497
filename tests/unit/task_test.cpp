// What the driver reads from a running task: its fraction-done file, its
// checkpoint file's time, and its end.
#include "wrapper/task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "in_slot.h"
#include "wrapper/job.h"

namespace {

using TaskFiles = zt::InSlot;

TEST_F(TaskFiles, FractionDoneIsTheLastNumberInTheFileTail) {
    struct Case {
        const char* content;  // nullptr: no file
        double want;
    } cases[] = {
        {"0.5\n0.75\n", 0.75},
        {"1.5\n", 1.0},
        {"-1\n", 0.0},
        {"done\n", 0.0},
        {nullptr, 0.0},
        {"0.25\nnot a number\n", 0.25},
        {"0.3", 0.3},  // no line feed
        {"nan\n", 0.0},
        {"0.4\nnan\n", 0.4},
        // Only the last 32 bytes are read: the 0.9 lies before them.
        {"0.9\n                                    \n", 0.0},
        // The tail may start inside a line: "2345" is read from 0.12345.
        {"0.12345 and a long tail of text here\n", 1.0},
    };
    TASK t;
    t.fraction_done_filename = "frac";
    for (const Case& c : cases) {
        unlink("frac");
        if (c.content) slot.write("frac", c.content);
        EXPECT_DOUBLE_EQ(c.want, t.fraction_done()) << (c.content ? c.content : "(missing)");
    }
    TASK none;
    EXPECT_EQ(0.0, none.fraction_done());
}

void set_mtime(const std::string& path, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), tv));
}

TEST_F(TaskFiles, CheckpointIsANewModificationTimeAfterTheFirstSighting) {
    TASK t;
    t.checkpoint_filename = "ckpt";
    EXPECT_FALSE(t.has_checkpointed());  // no file yet
    EXPECT_TRUE(t.checkpoint_unchecked);
    slot.write("ckpt", "x");
    set_mtime(slot.path("ckpt"), 1000);
    EXPECT_FALSE(t.has_checkpointed());  // first sighting only records the time
    EXPECT_FALSE(t.has_checkpointed());
    set_mtime(slot.path("ckpt"), 1001);
    EXPECT_TRUE(t.has_checkpointed());
    EXPECT_FALSE(t.has_checkpointed());
    set_mtime(slot.path("ckpt"), 999);  // any change counts
    EXPECT_TRUE(t.has_checkpointed());
    unlink("ckpt");
    EXPECT_FALSE(t.has_checkpointed());
    TASK none;
    EXPECT_FALSE(none.has_checkpointed());
}

// A link a task left in the slot in place of its fraction-done or
// checkpoint file is not followed: what it names outside is not the task's.
TEST_F(TaskFiles, LinksInPlaceOfTheTasksFilesAreNotFollowed) {
    zt::TempDir outside("zelta-outside");
    zt::write_file(outside.path("frac"), "0.9\n");
    ASSERT_EQ(0, symlink(outside.path("frac").c_str(), "frac"));
    ASSERT_EQ(0, mkdir("sub", 0700));
    ASSERT_EQ(0, symlink(outside.dir.c_str(), "sub/out"));
    TASK t;
    for (const char* name : {"frac", "sub/out/frac"}) {
        t.fraction_done_filename = name;
        EXPECT_EQ(0.0, t.fraction_done()) << name;
    }
    zt::write_file(outside.path("ckpt"), "x");
    set_mtime(outside.path("ckpt"), 1000);
    ASSERT_EQ(0, symlink(outside.path("ckpt").c_str(), "ckpt"));
    t.checkpoint_filename = "ckpt";
    EXPECT_FALSE(t.has_checkpointed());
    set_mtime(outside.path("ckpt"), 1001);
    EXPECT_FALSE(t.has_checkpointed());
}

TEST(TaskPoll, AFailedWaitIsAnEndWithANonzeroStatus) {
    Job job;
    TASK never_started;  // pid 0: must not wait for any other child
    int status = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(never_started.poll(job, status));
    EXPECT_NE(0, status);
    TASK not_a_child;
    not_a_child.pid = 1;
    status = 0;
    EXPECT_TRUE(not_a_child.poll(job, status));
    EXPECT_NE(0, status);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("waitpid() for task process 1 failed")) << err;
}

TEST(TaskEnv, EnvironmentVectorHoldsTheEntriesAndANull) {
    TASK t;
    t.setenv_entries = {"A=1", "B=two"};
    char** env = nullptr;
    EXPECT_EQ(2, t.set_up_env_vars(&env, 2));
    ASSERT_NE(nullptr, env);
    EXPECT_STREQ("A=1", env[0]);
    EXPECT_STREQ("B=two", env[1]);
    EXPECT_EQ(nullptr, env[2]);
    free(env);
}

// With inherit_environment the entries join the wrapper's own variables:
// one of the same name is replaced (not doubled), one whose name merely
// begins like an entry's stays, and the rest keep their order.
TEST(TaskEnv, InheritedEnvironmentTakesTheEntriesOverItsOwn) {
    ASSERT_EQ(0, setenv("ZT_KEEP", "kept", 1));
    ASSERT_EQ(0, setenv("ZT_OVER", "old", 1));
    ASSERT_EQ(0, setenv("ZT_OVERLONG", "stays", 1));
    TASK t;
    t.inherit_environment = true;
    t.setenv_entries = {"ZT_OVER=new", "OMP_NUM_THREADS=4"};
    char** env = nullptr;
    int n = t.set_up_env_vars(&env, 2);
    ASSERT_NE(nullptr, env);
    std::vector<std::string> got;
    for (int i = 0; env[i]; i++) got.push_back(env[i]);
    free(env);
    EXPECT_EQ((size_t)n, got.size());
    size_t own = 0;
    while (environ[own]) own++;
    EXPECT_EQ(own + 1, got.size()) << "one entry replaced, one added";
    auto count = [&](const std::string& s) { return std::count(got.begin(), got.end(), s); };
    EXPECT_EQ(1, count("ZT_KEEP=kept"));
    EXPECT_EQ(0, count("ZT_OVER=old"));
    EXPECT_EQ(1, count("ZT_OVER=new"));
    EXPECT_EQ(1, count("ZT_OVERLONG=stays"));
    EXPECT_EQ("OMP_NUM_THREADS=4", got.back());
    unsetenv("ZT_KEEP");
    unsetenv("ZT_OVER");
    unsetenv("ZT_OVERLONG");
}

// A confined task's HOME, TMPDIR and Java's temporary directory: the
// slot's, replacing what the environment had, and written so that the JVM,
// which splits JAVA_TOOL_OPTIONS at blanks, reads the whole path.
TEST(TaskEnv, ConfinedEnvironmentPointsIntoTheSlot) {
    struct Case {
        std::vector<const char*> env;
        const char* tmpdir;
        std::vector<std::string> want;
    } cases[] = {
        {{"PATH=/bin", "HOME=/root", "TMPDIR=/tmp", "HOMEDIR=x"},
         "/s/zelta_tmp",
         {"PATH=/bin", "HOMEDIR=x", "HOME=/s/zelta_tmp", "TMPDIR=/s/zelta_tmp",
          "JAVA_TOOL_OPTIONS=-Djava.io.tmpdir=/s/zelta_tmp"}},
        {{"JAVA_TOOL_OPTIONS=-Xss2m -Djava.io.tmpdir=/tmp"},
         "/s/zelta_tmp",
         {"HOME=/s/zelta_tmp", "TMPDIR=/s/zelta_tmp",
          "JAVA_TOOL_OPTIONS=-Xss2m -Djava.io.tmpdir=/tmp -Djava.io.tmpdir=/s/zelta_tmp"}},
        {{},
         "/c/slots 0/zelta_tmp",
         {"HOME=/c/slots 0/zelta_tmp", "TMPDIR=/c/slots 0/zelta_tmp",
          "JAVA_TOOL_OPTIONS=-Djava.io.tmpdir=\"/c/slots 0/zelta_tmp\""}},
        {{},
         "/c/a\"b/zelta_tmp",
         {"HOME=/c/a\"b/zelta_tmp", "TMPDIR=/c/a\"b/zelta_tmp",
          "JAVA_TOOL_OPTIONS=-Djava.io.tmpdir='/c/a\"b/zelta_tmp'"}},
        // No quoting holds both quotes: Java keeps its own default.
        {{"JAVA_TOOL_OPTIONS=-Xss2m"},
         "/c/a\"b'/zelta_tmp",
         {"HOME=/c/a\"b'/zelta_tmp", "TMPDIR=/c/a\"b'/zelta_tmp", "JAVA_TOOL_OPTIONS=-Xss2m"}},
    };
    for (const Case& c : cases) {
        std::vector<char*> env;
        for (const char* e : c.env) env.push_back(const_cast<char*>(e));
        env.push_back(nullptr);
        EXPECT_EQ(c.want, confined_environment(env.data(), c.tmpdir)) << c.tmpdir;
    }
}

}  // namespace
