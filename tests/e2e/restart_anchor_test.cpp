// What a restart relies on comes from the wrapper's records outside the slot
// (its anchor), not from files a confined task may have rewritten there:
// under the client simulator, a job.xml rewritten without <sandbox/> and a
// family record naming a session of the volunteer's change nothing after
// the client's quit or a crash and the restart; a new job in a reused slot
// (new names in the init data) runs its own job.xml. Each test has its own
// runtime directory, so no two share an anchor.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/cgroup.h"
#include "lib/sandbox.h"
#include "sim_support.h"
#include "slot.h"

namespace {

// A directory outside every slot and the runtime directory, for what the
// volunteer keeps (/var/tmp: a confined task may not read it).
struct VolunteerDir {
    std::string dir;
    VolunteerDir() {
        char name[] = "/var/tmp/zelta-anchor-XXXXXX";
        if (mkdtemp(name)) dir = name;
    }
    ~VolunteerDir() {
        if (!dir.empty()) zt::remove_tree(dir);
    }
};

std::string shell_task(const std::string& script, bool confined) {
    return zt::task_xml("<application>/bin/sh</application><command_line>-c '" + script +
                        "'</command_line>" + (confined ? "<sandbox/>" : ""));
}

struct RestartAnchor : ::testing::Test {
    zt::TempDir runtime{"zelta-runtime"};
    zt::Slot slot;
    std::string saved_runtime;
    bool had_runtime = false;

    void SetUp() override {
        const char* r = getenv("XDG_RUNTIME_DIR");
        had_runtime = r != nullptr;
        if (r) saved_runtime = r;
        // The simulator and the wrapper inherit it.
        setenv("XDG_RUNTIME_DIR", runtime.dir.c_str(), 1);
    }
    void TearDown() override {
        if (had_runtime) {
            setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }
    // The slot's directory in the anchor.
    std::string anchor_dir() const {
        char real[PATH_MAX];
        std::string slot_real = realpath(slot.dir.c_str(), real) ? real : slot.dir;
        return runtime.dir + "/zelta-wrapper/" + cgroup_name_for_slot(slot_real);
    }
    zt::RunResult run_sim(const std::vector<std::string>& args, double timeout_s = 90) {
        std::vector<std::string> all{"--timeout", "80"};
        all.insert(all.end(), args.begin(), args.end());
        return zt::wait_child(zt::spawn_sim(slot, all), timeout_s);
    }
};

TEST_F(RestartAnchor, AConfinedTaskThatRewritesJobXmlIsStillConfinedAfterTheRestart) {
    if (sandbox_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    VolunteerDir home;
    ASSERT_FALSE(home.dir.empty());
    zt::write_file(home.dir + "/secret", "the volunteer's secret\n");
    // Task 1 puts a job without <sandbox/> in place of job.xml and waits for
    // the client's quit; after the restart it has nothing left to do, and
    // task 2 tries the volunteer's file.
    auto job = [&](bool confined) {
        return zt::job_xml(shell_task("test -e rewrote && exit 0; cp forged.xml job.xml; "
                                      "touch rewrote; exec sleep 60",
                                      confined) +
                           zt::task_xml("<application>" + zt::test_program("sandbox_probe") +
                                        "</application><command_line>read " + home.dir +
                                        "/secret</command_line><stdout_filename>probe.txt"
                                        "</stdout_filename>" +
                                        (confined ? "<sandbox/>" : "")));
    };
    slot.write("forged.xml", job(false));
    slot.write("job.xml", job(true));

    pid_t sim = zt::spawn_sim(slot, {"--timeout", "80", "--restarts", "1"});
    ASSERT_TRUE(zt::wait_for([&] { return slot.exists("rewrote"); }, 30))
        << slot.read("stderr.txt");
    ASSERT_NE(job(true), slot.read("job.xml"));
    zt::SlotControl control;
    ASSERT_TRUE(control.send(slot, "<quit/>"));
    zt::RunResult r = zt::wait_child(sim, 90);
    ASSERT_TRUE(r.exited) << slot.read("stderr.txt");

    std::string log = slot.read("stderr.txt");
    EXPECT_EQ(0u, slot.read("probe.txt").find("denied")) << slot.read("probe.txt") << log;
    EXPECT_NE(std::string::npos, log.find("job.xml in the slot differs from the one this job "
                                          "started with: the job runs as it started"))
        << log;
    EXPECT_NE(std::string::npos, log.find("restart records: " + anchor_dir())) << log;
    EXPECT_NE(std::string::npos, log.find("every task completed")) << log;
    // Gone with the job that ended for good; the base stays for other slots.
    EXPECT_FALSE(zt::file_exists(anchor_dir()));
    EXPECT_TRUE(zt::file_exists(runtime.dir + "/zelta-wrapper"));
}

TEST_F(RestartAnchor, AForgedFamilyRecordInTheSlotGetsNoSessionSignalled) {
    // A process of the volunteer's, in a session of its own.
    pid_t outsider = fork();
    if (outsider == 0) {
        setsid();
        execl("/bin/sleep", "sleep", "120", (char*)nullptr);
        _exit(127);
    }
    ASSERT_TRUE(zt::wait_for([&] { return zt::process_state(outsider) == 'S'; }, 5));
    std::string stat = zt::read_file("/proc/" + std::to_string(outsider) + "/stat");
    std::string fields = stat.substr(stat.rfind(')') + 2);
    std::vector<std::string> f;
    for (size_t at = 0; at < fields.size();) {
        size_t sp = fields.find(' ', at);
        if (sp == std::string::npos) sp = fields.size();
        f.push_back(fields.substr(at, sp - at));
        at = sp + 1;
    }
    ASSERT_GT(f.size(), 19u);
    std::string boot = zt::read_file("/proc/sys/kernel/random/boot_id");
    boot.erase(boot.find_last_not_of('\n') + 1);
    const std::string id = std::to_string(outsider), start = f[19];  // field 22
    slot.write("forged_record.txt", "boot " + boot + "\nsession " + id + " " + start + "\nmember " +
                                        id + " " + id + " " + start + "\n");

    // The confined task names its parent, the wrapper, and plants the record
    // again and again: the wrapper rewrites its own record when the job's
    // members change (at most once a second). The test stops the wrapper,
    // lets the task plant once more, and kills the wrapper as a crash would.
    slot.write("job.xml",
               zt::job_xml(shell_task("test -e planted && exit 0; echo $PPID > wrapper.pid; "
                                      "while :; do cp forged_record.txt wrapper_family.txt && "
                                      "touch planted; sleep 0.1; done",
                                      true)));
    pid_t sim = zt::spawn_sim(slot, {"--timeout", "80"});
    ASSERT_TRUE(zt::wait_for([&] { return slot.exists("planted"); }, 30))
        << slot.read("stderr.txt");
    int wrapper = zt::read_pid_file(slot, "wrapper.pid");
    ASSERT_GT(wrapper, 1);
    ASSERT_EQ(0, kill(wrapper, SIGSTOP));
    ASSERT_TRUE(zt::wait_for(
        [&] { return slot.read("forged_record.txt") == slot.read("wrapper_family.txt"); }, 5));
    ASSERT_EQ(0, kill(wrapper, SIGKILL));
    zt::RunResult first = zt::wait_child(sim, 30);
    ASSERT_TRUE(first.exited);
    ASSERT_EQ(slot.read("forged_record.txt"), slot.read("wrapper_family.txt"));
    EXPECT_TRUE(zt::file_exists(anchor_dir() + "/wrapper_family.txt"));

    // The client's restart of the same job (the simulator again, without --job).
    zt::RunResult second = run_sim({});
    bool alive = !zt::process_gone(outsider);
    kill(outsider, SIGKILL);
    waitpid(outsider, nullptr, 0);
    std::string log = slot.read("stderr.txt");
    EXPECT_TRUE(second.exited) << log;
    EXPECT_TRUE(alive) << log;
    EXPECT_EQ(std::string::npos, log.find("a new job")) << log;
    EXPECT_NE(std::string::npos, log.find("every task completed")) << log;
}

TEST_F(RestartAnchor, ANewJobInAReusedSlotRunsItsOwnJobXml) {
    zt::TempDir first_job("zelta-job"), second_job("zelta-job");
    const std::string first_xml =
        zt::job_xml(shell_task("touch first_started; exec sleep 60", true));
    zt::write_file(first_job.path("job.xml"), first_xml);
    zt::write_file(second_job.path("job.xml"), zt::job_xml(shell_task("touch second_ran", false)));

    // The first job is quit: the client would restart it, so its anchor stays.
    pid_t sim = zt::spawn_sim(slot, {"--job", first_job.dir, "--timeout", "80"});
    ASSERT_TRUE(zt::wait_for([&] { return slot.exists("first_started"); }, 30))
        << slot.read("stderr.txt");
    zt::SlotControl control;
    ASSERT_TRUE(control.send(slot, "<quit/>"));
    ASSERT_TRUE(zt::wait_child(sim, 60).exited);
    EXPECT_EQ(first_xml, zt::read_file(anchor_dir() + "/job.xml"));

    // The slot given to another job: the client's new names in the init data.
    zt::RunResult r = run_sim({"--job", second_job.dir});
    std::string log = slot.read("stderr.txt");
    EXPECT_TRUE(r.exited) << log;
    EXPECT_TRUE(slot.exists("second_ran")) << log;
    EXPECT_NE(std::string::npos, log.find("a new job, anchored afresh")) << log;
    EXPECT_FALSE(zt::file_exists(anchor_dir()));
}

}  // namespace
