/*
 * Checks how a slot path becomes a cgroup name and how a real cgroup holds, freezes, measures and
 * kills the processes started in it. The live tests find the process's own cgroup, create a child
 * cgroup below it, and start a program there by handing the directory's descriptor to
 * spawn_process. They need the right to make cgroups and are skipped otherwise. A cgroup has to be
 * empty before it can be removed, so killing comes before removal.
 */
#include "lib/cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/spawn.h"
#include "slot.h"

namespace {

// The name is "zelta_", the last path component with unusual characters turned into underscores,
// another underscore and a suffix. For "a b\n(c)" the space, the newline and both parentheses each
// become one, giving "a_b__c_".
TEST(CgroupName, OnePerSlotPathAndAPlainName) {
    struct Case {
        const char* slot;
        const char* starts;
    } cases[] = {
        {"/var/lib/zelta/slots/3", "zelta_3_"},
        {"/var/lib/zelta/slots/3/", "zelta_3_"},
        {"/tmp/a b\n(c)", "zelta_a_b__c__"},
        {"/", "zelta__"},
    };
    for (const Case& c : cases) {
        std::string name = cgroup_name_for_slot(c.slot);
        EXPECT_EQ(0u, name.find(c.starts)) << c.slot << " -> " << name;
        EXPECT_EQ(std::string::npos,
                  name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789_-"))
            << name;
    }
    EXPECT_EQ(cgroup_name_for_slot("/s/3"), cgroup_name_for_slot("/s/3/"));
    // Both names start with "zelta_3_", so the suffix has to depend on the whole path. A trailing
    // slash, as above, must not change it.
    EXPECT_NE(cgroup_name_for_slot("/a/slots/3"), cgroup_name_for_slot("/b/slots/3"))
        << "another slot's cgroup is never this one's";
    // At most 63 characters: 6 for "zelta_", 40 for the component, 17 for the rest.
    EXPECT_LE(cgroup_name_for_slot("/" + std::string(300, 'x')).size(), 6u + 40 + 17);
}

TEST(Cgroup, NoCgroupThereIsNotFound) {
    EXPECT_EQ(ERR_NOT_FOUND, kill_cgroup_dir("/nonexistent/zelta_none", 0.1));
}

// A child started in the cgroup and everything it forks (a setsid daemon
// included) are members; freezing stops them all, the CPU count stands
// still meanwhile, cgroup.kill ends them, and the cgroup can be removed.
TEST(Cgroup, HoldsFreezesCountsAndKillsWhatIsStartedInIt) {
    if (!zt::can_make_cgroup()) GTEST_SKIP() << "no cgroup can be made here (needs root)";
    std::string own, why;
    ASSERT_EQ(0, find_own_cgroup(own, why)) << why;
    Cgroup cg;
    // The process id keeps test runs at the same time from ending each other's cgroup.
    std::string name = "zelta_test_" + std::to_string(getpid());
    ASSERT_EQ(0, cg.create(own, name, why)) << why;

    const char* argv[] = {"/bin/sh", "-c",
                          "setsid sh -c 'while :; do :; done' & while :; do :; done", nullptr};
    SpawnPlan plan;
    plan.path = argv[0];
    plan.argv = const_cast<char* const*>(argv);
    plan.cgroup_fd = cg.dir_fd();
    pid_t child = 0;
    ASSERT_EQ(0, spawn_process(plan, child));
    std::vector<int> pids;
    // Two members are the outer shell and the one behind setsid, both spinning. Freezing earlier
    // could miss the second.
    ASSERT_TRUE(zt::wait_for([&] { return cg.processes(pids) && pids.size() == 2; }, 5));

    ASSERT_EQ(0, cg.set_frozen(true, 2));
    for (int pid : pids) EXPECT_TRUE(zt::process_stopped(pid)) << pid;
    double a = 0, b = 0;
    ASSERT_TRUE(cg.cpu_seconds(a));
    usleep(300 * 1000);
    ASSERT_TRUE(cg.cpu_seconds(b));
    EXPECT_LT(b - a, 0.01) << "a frozen cgroup uses no CPU";
    ASSERT_EQ(0, cg.set_frozen(false, 2));
    // After thawing, the busy loops must push the count up again, which shows that they were
    // stopped and not dead.
    EXPECT_TRUE(zt::wait_for([&] { return cg.cpu_seconds(b) && b > a + 0.1; }, 5));

    ASSERT_EQ(0, cg.kill_all());
    EXPECT_TRUE(zt::wait_for([&] { return !cg.populated(); }, 1));
    waitpid(child, nullptr, 0);
    // Taken before the removal, so that stat below looks for the same directory.
    std::string path = cg.path();
    EXPECT_EQ(0, cg.remove(why)) << why;
    struct stat st;
    EXPECT_NE(0, stat(path.c_str(), &st)) << "removed";
}

// A cgroup of the slot's name that an earlier run left is this slot's: it is
// ended and made anew.
TEST(Cgroup, AnEarlierRunsCgroupOfTheSameNameIsEndedFirst) {
    if (!zt::can_make_cgroup()) GTEST_SKIP() << "no cgroup can be made here (needs root)";
    std::string own, why;
    ASSERT_EQ(0, find_own_cgroup(own, why)) << why;
    std::string name = "zelta_test_stale_" + std::to_string(getpid());
    pid_t old = 0;
    {
        Cgroup first;
        ASSERT_EQ(0, first.create(own, name, why)) << why;
        const char* argv[] = {"/bin/sleep", "60", nullptr};
        SpawnPlan plan;
        plan.path = argv[0];
        plan.argv = const_cast<char* const*>(argv);
        plan.cgroup_fd = first.dir_fd();
        ASSERT_EQ(0, spawn_process(plan, old));
    }  // closed, not removed: as a killed wrapper leaves it
    Cgroup second;
    ASSERT_EQ(0, second.create(own, name, why)) << why;
    int status = 0;
    // Reaps the sleep started in the first cgroup. SIGKILL as the cause proves that second.create
    // ended it; left alone it would exit normally after 60 seconds.
    ASSERT_EQ(old, waitpid(old, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(0, second.remove(why)) << why;
}

}  // namespace
