// The wrapper on older kernels, stood in for by tests/programs/old_kernel
// (system calls of later kernels fail with ENOSYS; no cgroup v2 before 4.5):
// a job with a suspend and a resume still completes, each thing the kernel
// lacks is named once in the run log and nothing else is, and where a cgroup
// holds the job the task really runs in it (without clone3 the child joins
// it by itself).
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "sim_support.h"
#include "slot.h"

namespace {

const char* const no_landlock =
    "sandbox: no Landlock in this kernel (Function not implemented): sandboxed tasks run "
    "unconfined";
const char* const no_close_range =
    "process family: no close_range in this kernel (Function not implemented)";
const char* const no_pidfds = "process family: no pidfds in this kernel (Function not implemented)";
const char* const no_cgroup2 =
    "process family: the walk of the kernel's process lists (no cgroup: no cgroup2 file system "
    "is mounted)";
const char* const in_cgroup = "process family: the cgroup ";
const char* const walk = "process family: the walk of the kernel's process lists";
const char* const not_joined = "cannot be joined";

struct OldKernelCase {
    const char* name;
    std::vector<std::string> launcher_args;
    std::vector<const char*> once;  // each exactly once
};

const OldKernelCase cases[] = {
    {"linux_5_10", {"--kernel", "5.10"}, {no_landlock}},
    {"linux_5_4", {"--kernel", "5.4"}, {no_landlock, no_close_range}},
    {"linux_4_19", {"--kernel", "4.19"}, {no_landlock, no_close_range, no_pidfds}},
    {"linux_4_4", {"--kernel", "4.4"}, {no_landlock, no_close_range, no_pidfds, no_cgroup2}},
    // A container's seccomp profile that refuses clone3 alone.
    {"without_clone3", {"--without", "clone3"}, {}},
};

// Named by its case in test output.
void PrintTo(const OldKernelCase& c, std::ostream* os) { *os << c.name; }

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class OldKernel : public ::testing::TestWithParam<OldKernelCase> {};

TEST_P(OldKernel, JobCompletesAndTheRunLogNamesEachFallbackOnce) {
    const OldKernelCase& c = GetParam();
    zt::TempDir tools("zelta-old-kernel");
    std::vector<std::string> probe{zt::test_program("old_kernel")};
    probe.insert(probe.end(), c.launcher_args.begin(), c.launcher_args.end());
    probe.insert(probe.end(), {"--", "/bin/true"});
    zt::RunResult r = zt::run(probe, tools.dir, 30, "/dev/null", tools.path("probe.err"));
    if (r.exited && r.exit_code == 3) {
        GTEST_SKIP() << "this host cannot stand in for the kernel: "
                     << zt::read_file(tools.path("probe.err"));
    }
    ASSERT_TRUE(r.exited && r.exit_code == 0) << zt::read_file(tools.path("probe.err"));

    // The wrapper started through the launcher, as the simulator starts it.
    std::string script = "#!/bin/sh\nexec '" + zt::test_program("old_kernel") + "'";
    for (const std::string& a : c.launcher_args) script += " '" + a + "'";
    script += " -- '" + zt::wrapper_path() + "' \"$@\"\n";
    ASSERT_TRUE(zt::write_file(tools.path("wrapper"), script));
    ASSERT_EQ(chmod(tools.path("wrapper").c_str(), 0755), 0);

    zt::Slot slot;
    slot.write("job.xml", zt::job_xml(zt::task_xml(
                              "<application>/bin/sh</application>\n"
                              "<command_line>-c \"cat /proc/self/cgroup > cg.txt; sleep 5 & "
                              "sleep 5; wait\"</command_line>\n"
                              "<multi_process/>\n<sandbox/>")));
    // Each request once the wrapper has acted on the one before: on a loaded
    // machine a wrapper that starts late would otherwise find the suspend and
    // the resume waiting together and have nothing to do.
    std::vector<std::string> argv{zt::sim_path(),        "--slot", slot.dir, "--wrapper",
                                  tools.path("wrapper"), "--quiet"};
    pid_t sim = zt::spawn(argv, slot.dir, slot.path("sim.out"));
    auto logged = [&](const char* line) {
        return zt::wait_for([&] { return count(slot.read("stderr.txt"), line) > 0; }, 20);
    };
    zt::SlotControl control;
    EXPECT_TRUE(zt::wait_for([&] { return slot.exists("cg.txt"); }, 20));
    EXPECT_TRUE(control.send(slot, "<suspend/>"));
    EXPECT_TRUE(logged("suspend requested: stopped"));
    EXPECT_TRUE(control.send(slot, "<resume/>"));
    EXPECT_TRUE(logged("resume requested: continued"));
    r = zt::wait_child(sim, 60);
    const std::string log = slot.read("stderr.txt");
    ASSERT_TRUE(r.exited && r.exit_code == 0) << slot.read("sim.out") << log;
    EXPECT_EQ(count(log, "exit status 0 (every task completed)"), 1) << log;
    EXPECT_EQ(count(log, "suspend requested: stopped"), 1) << log;
    EXPECT_EQ(count(log, "resume requested: continued"), 1) << log;

    const std::vector<const char*> fallbacks{no_landlock, no_close_range, no_pidfds, no_cgroup2,
                                             not_joined};
    for (const char* line : fallbacks) {
        bool expected = false;
        for (const char* e : c.once) expected = expected || line == e;
        EXPECT_EQ(count(log, line), expected ? 1 : 0) << line << "\n" << log;
    }
    // One backend; a cgroup that holds the job holds its task.
    ASSERT_EQ(count(log, in_cgroup) + count(log, walk), 1) << log;
    size_t at = log.find(in_cgroup);
    if (at != std::string::npos) {
        at += strlen(in_cgroup);
        std::string path = log.substr(at, log.find(' ', at) - at);
        std::string name = path.substr(path.rfind('/'));
        EXPECT_NE(slot.read("cg.txt").find("0::"), std::string::npos) << slot.read("cg.txt");
        EXPECT_NE(slot.read("cg.txt").find(name + "\n"), std::string::npos)
            << "the task ran outside " << path << ":\n"
            << slot.read("cg.txt");
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, OldKernel, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<OldKernelCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
