// zelta_sim --check on sandboxed jobs: the sandbox elements are known and
// checked, and a trial run that fails only under the sandbox says so, naming
// what was refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/sandbox.h"
#include "slot.h"

namespace {

// Outcome of one checker run. The status stays -1 unless the program exited by itself, so a run
// that was killed can match neither 0 nor 1.
struct CheckRun {
    int status = -1;
    std::string out;
};

// Runs the simulator's checker on the job directory and collects stdout and stderr in one file, so
// that a test can search both at once. With `trial` the job is also run; without it the findings
// come from the check alone.
CheckRun check(const zt::TempDir& job, bool trial) {
    std::vector<std::string> argv{zt::sim_path(), "--check",   "--job",
                                  job.dir,        "--wrapper", zt::wrapper_path()};
    // Index 2 is the place right after --check, which keeps --job and --wrapper next to their
    // values.
    if (trial) argv.insert(argv.begin() + 2, "--run");
    CheckRun c;
    std::string out = job.path("check.out");
    zt::RunResult r = zt::run(argv, job.dir, 120, out, out);
    c.status = r.exited ? r.exit_code : -1;
    c.out = zt::read_file(out);
    // The output file lies in the job directory itself, so it is removed once its text has been
    // read.
    unlink(out.c_str());
    return c;
}

// The body needs no interpreter line of its own; mode 0755 lets the script be started directly as
// an application.
void write_script(const zt::TempDir& dir, const std::string& name, const std::string& body) {
    zt::write_file(dir.path(name), "#!/bin/sh\n" + body);
    chmod(dir.path(name).c_str(), 0755);
}

TEST(SandboxChecker, ElementsAreKnownAndChecked) {
    zt::TempDir job("zelta-job");
    write_script(job, "run.sh", "exit 0\n");
    zt::write_file(job.path("job.xml"),
                   zt::job_xml(zt::task_xml("<application>run.sh</application>\n<sandbox/>\n"
                                            "<sandbox_read>data</sandbox_read>\n"
                                            "<sandbox_read>/</sandbox_read>\n"
                                            "<sandbox_read>/no/such/zelta</sandbox_read>\n"
                                            "<sandbox_read>/usr/share</sandbox_read>\n"
                                            "<setenv>TMPDIR=/tmp</setenv>\n"
                                            "<setenv>PATH=/usr/bin:/bin</setenv>") +
                               zt::task_xml("<application>run.sh</application>\n"
                                            "<sandbox_network/>")));
    CheckRun c = check(job, false);
    EXPECT_EQ(1, c.status) << c.out;
    // The count covers three <sandbox_read> paths, TMPDIR in task 1 and <sandbox_network> in task
    // 2: 3 + 1 + 1 = 5. The PATH setting must therefore add no finding.
    for (const char* want : {
             "task 1 (run.sh) <sandbox_read>: \"data\" is refused by the wrapper: not an absolute",
             "task 1 (run.sh) <sandbox_read>: \"/\" is refused by the wrapper: the whole file "
             "system",
             "\"/no/such/zelta\" does not exist on this machine",
             "task 1 (run.sh) <setenv>: TMPDIR is replaced under <sandbox/>",
             "task 2 (run.sh) <sandbox_network>: has no effect without <sandbox/>",
             "5 findings",
         }) {
        EXPECT_NE(std::string::npos, c.out.find(want)) << want << "\n" << c.out;
    }
    EXPECT_EQ(std::string::npos, c.out.find("unknown element")) << c.out;
    // A path that is accepted must not be mentioned at all.
    EXPECT_EQ(std::string::npos, c.out.find("/usr/share")) << c.out;
}

// The flags as the wrapper reads them: words are fine, other text and a
// mis-cased element name are findings that say what the wrapper does.
TEST(SandboxChecker, FlagTextsAndCasingAreFindings) {
    zt::TempDir job("zelta-job");
    write_script(job, "run.sh", "exit 0\n");
    zt::write_file(job.path("job.xml"),
                   zt::job_xml(zt::task_xml("<application>run.sh</application>\n"
                                            "<sandbox>yes</sandbox>\n"
                                            "<sandbox_network>Off</sandbox_network>") +
                               zt::task_xml("<application>run.sh</application>\n"
                                            "<sandbox>maybe</sandbox>") +
                               zt::task_xml("<application>run.sh</application>\n<Sandbox/>\n"
                                            "<Sandbox_Read>/usr</Sandbox_Read>")));
    CheckRun c = check(job, false);
    EXPECT_EQ(1, c.status) << c.out;
    // One finding comes from task 2 and two from task 3, so the total of 3 also shows that "yes"
    // and "Off" in task 1 pass.
    for (const char* want : {
             "task 2 (run.sh) <sandbox>: \"maybe\" is neither on (true, yes, on, 1) nor off "
             "(false, no, off, 0): the wrapper warns and reads it as on, so the task runs confined",
             "task 3 (run.sh) <Sandbox>: element names are case-sensitive: the wrapper warns and "
             "reads it as <sandbox>",
             "task 3 (run.sh) <Sandbox_Read>: element names are case-sensitive: the wrapper warns "
             "and ignores it, since it is not <sandbox_read>",
             "3 findings",
         }) {
        EXPECT_NE(std::string::npos, c.out.find(want)) << want << "\n" << c.out;
    }
    // The tag is left open on purpose: the prefix matches both <sandbox> and <sandbox_network>.
    EXPECT_EQ(std::string::npos, c.out.find("task 1 (run.sh) <sandbox")) << c.out;
}

struct TrialCase {
    const char* name;
    const char* script;
    bool refusal;      // the finding that the sandbox refused something
    const char* want;  // text of the output (the refused path, say)
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const TrialCase& t, std::ostream* os) { *os << t.name; }

class SandboxTrial : public testing::TestWithParam<TrialCase> {};

TEST_P(SandboxTrial, FailureOnlyUnderTheSandboxIsNamed) {
    // Without Landlock the read outside the job would not be refused, and the first case could not
    // hold.
    if (sandbox_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    const TrialCase& t = GetParam();
    zt::TempDir job("zelta-job");
    // The file lies outside the job directory, and the process id keeps test processes running at
    // the same time apart.
    std::string secret = "/var/tmp/zelta-checker-" + std::to_string(getpid()) + ".txt";
    ASSERT_TRUE(zt::write_file(secret, "input\n"));
    std::string script = t.script;
    // Each search starts from the beginning again; the loop ends because the inserted path has no
    // upper-case SECRET in it. The 6 is the length of that word.
    for (size_t at; (at = script.find("SECRET")) != std::string::npos;) {
        script.replace(at, 6, secret);
    }
    write_script(job, "run.sh", script);
    zt::write_file(job.path("job.xml"),
                   zt::job_xml(zt::task_xml("<application>run.sh</application>\n<sandbox/>")));
    CheckRun c = check(job, true);
    unlink(secret.c_str());
    EXPECT_NE(std::string::npos, c.out.find("sandbox: Landlock ABI ")) << c.out;
    // Compared for equality, so a refusal reported for a job that completes, or that fails anyway,
    // is an error too.
    EXPECT_EQ(t.refusal,
              c.out.find("the sandbox refused something the job needs") != std::string::npos)
        << c.out;
    // SECRET stands for the path made above, known only at run time; the std::string makes this a
    // comparison of text, not of pointers.
    EXPECT_NE(std::string::npos, c.out.find(std::string(t.want) == "SECRET" ? secret : t.want))
        << c.out;
}

// FailsEitherWay exits with 3, which a wait status holds in its second byte: 3 * 256 = 0x300. It
// fails without the sandbox as well, so the sandbox must not be blamed.
INSTANTIATE_TEST_SUITE_P(
    Jobs, SandboxTrial,
    testing::Values(TrialCase{"ReadsOutside", "cat SECRET > copy.txt\n", true, "SECRET"},
                    TrialCase{"CompletesConfined", "echo fine > out.txt\n", false, "no findings"},
                    TrialCase{"FailsEitherWay", "exit 3\n", false, "app exit status: 0x300"}),
    [](const testing::TestParamInfo<TrialCase>& i) { return std::string(i.param.name); });

}  // namespace
