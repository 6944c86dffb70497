// Real programs under <sandbox/>: the examples, a Python multiprocessing
// pool, make -j, GNU parallel, a 4-rank MPI job and Java's temporary files
// complete with the same results as unconfined. Each case runs both ways side by side in two slots;
// a case whose program is not installed is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/sandbox.h"
#include "slot.h"

namespace {

struct ProgramCase {
    const char* name;
    const char* example;               // a directory of examples/, or null: the script below
    const char* needs;                 // a file that must be installed (the program), or null
    const char* script;                // the task's script when there is no example
    const char* extra;                 // more task elements under the sandbox
    std::vector<std::string> results;  // files that must come out the same
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

const char* const kPool =
    "/usr/bin/python3 -c '\n"
    "from multiprocessing import Pool\n"
    "with Pool(4) as p: print(sum(p.map(abs, range(-100000, 100000))))\n"
    "' > pool.out\n";

const char* const kMake =
    "printf 'all: a b c d e f g h\\n\\tcat $^ > make.out\\n%%:\\n\\techo $@ > $@\\n' > Makefile\n"
    "make -s -j8\n";

const char* const kParallel =
    "parallel -j4 'echo {}; sleep 0.1' ::: 1 2 3 4 5 6 7 8 | sort -n > parallel.out\n";

// mpirun with Python's MPI binding (Debian's openmpi-bin and python3-mpi4py).
const char* const kMpi4py = "/usr/lib/python3/dist-packages/mpi4py/__init__.py";

// Open MPI's launcher reaches its ranks over loopback TCP: <sandbox_network/>.
const char* const kMpi =
    "mpirun --allow-run-as-root --oversubscribe -np 4 /usr/bin/python3 -c '\n"
    "from mpi4py import MPI\n"
    "c = MPI.COMM_WORLD\n"
    "ranks = c.gather(c.rank)\n"
    "total = c.allreduce(c.rank + 1)\n"
    "if c.rank == 0: print(c.size, sorted(ranks), total)\n"
    "' > mpi.out\n";

// Java takes its temporary files from the property java.io.tmpdir (/tmp by
// default), never from TMPDIR: File.createTempFile, then the file read back.
const char* const kJavaTempFile =
    "cat > TempFile.java <<'EOF'\n"
    "import java.io.*;\n"
    "public class TempFile {\n"
    "    public static void main(String[] args) throws IOException {\n"
    "        File f = File.createTempFile(\"zelta\", \".tmp\");\n"
    "        try (PrintWriter w = new PrintWriter(f)) { w.println(\"a line\"); }\n"
    "        try (BufferedReader r = new BufferedReader(new FileReader(f))) {\n"
    "            System.out.println(r.readLine());\n"
    "        }\n"
    "        System.err.println(\"made in \" + f.getParent());\n"
    "        f.delete();\n"
    "    }\n"
    "}\n"
    "EOF\n"
    "java TempFile.java > java.out\n";

// The job in slot: the example's (with <sandbox/> and extra in every task)
// or a single task running the case's script.
void prepare(const zt::Slot& slot, const ProgramCase& c, bool sandboxed) {
    std::string confine = sandboxed ? std::string("<sandbox/>") + c.extra : "";
    if (c.example) {
        std::string dir = std::string(ZELTA_SOURCE_DIR) + "/examples/" + c.example;
        ASSERT_EQ(0, zt::sh(slot.dir, "cp -R '" + dir + "'/. ."));
        std::string job = slot.read("job.xml");
        for (size_t at = 0; (at = job.find("<task>", at)) != std::string::npos; at += 6) {
            job.insert(at + 6, confine);
        }
        slot.write("job.xml", job);
        return;
    }
    slot.write_script("run.sh", c.script);
    slot.write("job.xml", zt::job_xml(zt::task_xml("<application>run.sh</application>\n"
                                                   "<setenv>PATH=/usr/bin:/bin</setenv>\n" +
                                                   confine)));
}

class SandboxedProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(SandboxedProgram, SameResultsAsUnconfined) {
    const ProgramCase& c = GetParam();
    if (sandbox_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    if (c.needs && access(c.needs, F_OK) != 0) GTEST_SKIP() << c.needs << " is not installed";
    zt::Slot confined, free_slot;
    prepare(confined, c, true);
    prepare(free_slot, c, false);
    pid_t a =
        zt::spawn({zt::wrapper_path()}, confined.dir, "/dev/null", confined.path("launch.err"));
    pid_t b =
        zt::spawn({zt::wrapper_path()}, free_slot.dir, "/dev/null", free_slot.path("launch.err"));
    zt::RunResult ra = zt::wait_child(a, 300), rb = zt::wait_child(b, 300);
    std::string log = confined.read("stderr.txt");
    ASSERT_TRUE(rb.exited && rb.exit_code == 0) << free_slot.read("stderr.txt");
    ASSERT_TRUE(ra.exited && ra.exit_code == 0) << log;
    EXPECT_TRUE(confined.exists("zelta_finish_called"));
    EXPECT_NE(std::string::npos, log.find("sandbox: Landlock ABI ")) << log;
    for (const std::string& name : c.results) {
        std::string want = free_slot.read(name);
        EXPECT_FALSE(want.empty()) << name;
        EXPECT_EQ(want, confined.read(name)) << name << "\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SandboxedProgram,
    testing::Values(
        ProgramCase{"Hello", "hello", nullptr, nullptr, "", {"out.txt"}},
        ProgramCase{"Archives", "archives", nullptr, nullptr, "", {"words.out"}},
        ProgramCase{"Checkpoint", "checkpoint", nullptr, nullptr, "", {"count.out"}},
        ProgramCase{"Multi", "multi", nullptr, nullptr, "", {"compute.out", "summary.txt"}},
        ProgramCase{"Workers", "workers", nullptr, nullptr, "", {"result_1.txt"}},
        ProgramCase{"PythonPool", nullptr, "/usr/bin/python3", kPool, "", {"pool.out"}},
        ProgramCase{"MakeJobs", nullptr, "/usr/bin/make", kMake, "", {"make.out"}},
        ProgramCase{"GnuParallel", nullptr, "/usr/bin/parallel", kParallel, "", {"parallel.out"}},
        ProgramCase{"Mpi4Ranks", nullptr, kMpi4py, kMpi, "<sandbox_network/>", {"mpi.out"}},
        ProgramCase{"JavaTempFile", nullptr, "/usr/bin/java", kJavaTempFile, "", {"java.out"}}),
    [](const testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// The JVM splits JAVA_TOOL_OPTIONS at blanks: in a slot whose path holds
// one, the temporary directory the wrapper gives Java is still the slot's.
TEST(SandboxedJava, TempFileInASlotWhosePathHoldsABlank) {
    if (sandbox_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    if (access("/usr/bin/java", X_OK) != 0) GTEST_SKIP() << "/usr/bin/java is not installed";
    zt::TempDir client("zelta client");
    std::string dir = client.path("slots 0");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_TRUE(zt::write_file(dir + "/run.sh", std::string("#!/bin/sh\n") + kJavaTempFile));
    ASSERT_EQ(0, chmod((dir + "/run.sh").c_str(), 0755));
    ASSERT_TRUE(zt::write_file(
        dir + "/job.xml", zt::job_xml(zt::task_xml("<application>run.sh</application>\n"
                                                   "<setenv>PATH=/usr/bin:/bin</setenv>\n"
                                                   "<stderr_filename>java.err</stderr_filename>\n"
                                                   "<sandbox/>"))));
    zt::RunResult r = zt::run({zt::wrapper_path()}, dir, 120, "/dev/null", dir + "/launch.err");
    std::string log = zt::read_file(dir + "/stderr.txt");
    ASSERT_TRUE(r.exited && r.exit_code == 0) << log << zt::read_file(dir + "/java.err");
    EXPECT_EQ("a line\n", zt::read_file(dir + "/java.out"));
    EXPECT_NE(std::string::npos,
              zt::read_file(dir + "/java.err").find("made in " + dir + "/zelta_tmp\n"))
        << zt::read_file(dir + "/java.err");
}

// Without <sandbox_network/> Open MPI's launcher cannot open its loopback
// TCP channel: the job fails, which is why the guide asks MPI jobs for it.
TEST(SandboxedMpi, LauncherNeedsLoopbackTcp) {
    if (sandbox_abi() < 4) GTEST_SKIP() << "Landlock ABI 4 (TCP) needed";
    if (access(kMpi4py, F_OK) != 0) GTEST_SKIP() << kMpi4py << " is not installed";
    zt::Slot slot;
    ProgramCase c{"Mpi", nullptr, nullptr, kMpi, "", {}};
    prepare(slot, c, true);
    zt::WrapperRun w = zt::run_wrapper_in(slot, {}, 120);
    EXPECT_TRUE(w.run.exited && w.run.exit_code == 195) << w.err;
}

}  // namespace
