// The built wrapper, run in a temporary slot directory (standalone: no
// init data, no shared memory) with small task programs.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "slot.h"
#include "zip/zelta_zip.h"

namespace {

// Returns what follows the prefix on every line that starts with it, in the order of the text. The
// match is anchored at the line's start, so a prefix found further along doesn't count. Text
// without a match gives an empty vector, and an empty prefix matches every line, which Restart
// uses to split its log.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // compare() clamps the length to the line, so a line shorter than the prefix just compares
        // unequal. Once it is equal the line is at least as long as the prefix, and substr() can't
        // throw.
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

using zt::job_xml;
using zt::task_xml;

// Two tasks share one run: the first checks what a task is given, the second checks the limit on
// the number of arguments. Both run the same probe program, whose output lines are told apart by
// the prefixes "arg:", "env:", "cwd:" and "nice:".
TEST(Driver, TaskGetsItsArgumentsEnvironmentStreamsDirectoryAndPriority) {
    zt::Slot slot;
    // The directory has to be there before the run: a missing exec_dir makes the task fail, as the
    // exec_dir_missing case of Failures expects.
    ASSERT_EQ(0, mkdir(slot.path("sub").c_str(), 0755));
    // Earlier content makes appending visible. The file lies in the slot and not in sub, so
    // reading it back from the slot also shows that exec_dir doesn't move the stream files.
    slot.write("out.txt", "old line\n");
    std::string many;
    // The words are w0 to w299, so the last word that arrives tells how many were kept.
    for (int i = 0; i < 300; i++) many += " w" + std::to_string(i);
    // The first command line mixes a variable, both kinds of quotes and an apostrophe inside a
    // word, so that one comparison covers the whole splitting of words.
    slot.write("job.xml",
               job_xml(task_xml("<application>" + zt::test_program("task_probe") +
                                "</application>\n"
                                "<exec_dir>sub</exec_dir>\n"
                                "<setenv>A=1</setenv>\n"
                                "<setenv>DATA=$PROJECT_DIR/data</setenv>\n"
                                "<command_line>-t $NTHREADS \"a b\" 'c d' it's</command_line>\n"
                                "<stdout_filename>out.txt</stdout_filename>\n"
                                "<append_cmdline_args/>") +
                       task_xml("<application>" + zt::test_program("task_probe") +
                                "</application>\n"
                                "<command_line>" +
                                many +
                                "</command_line>\n"
                                "<stdout_filename>out2.txt</stdout_filename>")));
    // These three arguments serve twice: $NTHREADS in the first task becomes 4, and
    // append_cmdline_args puts all three after the task's own arguments. The second task has no
    // such element, so its count stays at its own words.
    zt::WrapperRun o = zt::run_wrapper_in(slot, {"--nthreads", "4", "-v"});
    ASSERT_TRUE(o.run.exited) << o.err;
    EXPECT_EQ(0, o.run.exit_code) << o.err;

    std::string out = slot.read("out.txt");
    // Position 0 means that the old line is still the first one; a truncated file would give npos.
    EXPECT_EQ(0u, out.find("old line\n")) << "stdout is appended to";
    // Quotes group words and are removed, so "a b" and 'c d' arrive as one argument each. An
    // apostrophe in the middle of a word opens no quotes, and it's stays whole.
    EXPECT_EQ((std::vector<std::string>{"-t", "4", "a b", "c d", "it's", "--nthreads", "4", "-v"}),
              lines_with(out, "arg:"));
    // Without init data $PROJECT_DIR becomes ".", hence ./data. Comparing the whole list also
    // shows that nothing of the wrapper's own environment got through.
    EXPECT_EQ((std::vector<std::string>{"A=1", "DATA=./data"}), lines_with(out, "env:"));
    EXPECT_EQ((std::vector<std::string>{slot.path("sub")}), lines_with(out, "cwd:"));
    // 19 is the lowest scheduling priority a process can have on Linux.
    EXPECT_EQ((std::vector<std::string>{"19"}), lines_with(out, "nice:"));
    EXPECT_NE(std::string::npos, slot.read("stderr.txt").find("probe done\n"))
        << "a task without stderr_filename writes to the slot's stderr.txt";

    // 300 words: the first 254 reach the task, and one line says so.
    std::vector<std::string> args2 = lines_with(slot.read("out2.txt"), "arg:");
    // 300 words less the 254 kept leaves the 46 that the message counts. As numbering starts at
    // w0, the last word kept is w253.
    ASSERT_EQ(254u, args2.size());
    EXPECT_EQ("w253", args2.back());
    EXPECT_NE(std::string::npos, o.err.find("the last 46 dropped")) << o.err;
    // This task has no setenv entry, and still its environment must not be empty. The exact
    // comparison for the first task applies where entries are given.
    EXPECT_FALSE(lines_with(slot.read("out2.txt"), "env:").empty());

    // The checkpoint starts with the number of completed tasks, so the second task counts as done
    // although some of its arguments were dropped.
    EXPECT_EQ("2", slot.read("wrapper_checkpoint.txt").substr(0, 1));
}

// <inherit_environment/>: the entries are added to the wrapper's own
// environment (an entry of the same name wins), for tasks and daemons alike;
// without it the entries stay the whole environment.
TEST(Driver, InheritEnvironmentAddsTheEntriesToTheWrappersOwn) {
    zt::Slot slot;
    std::string probe = "<application>" + zt::test_program("task_probe") + "</application>\n";
    slot.write("job.xml",
               job_xml(task_xml(probe + "<daemon/><inherit_environment/>\n"
                                        "<setenv>ZT_OWN=daemon</setenv>\n"
                                        "<stdout_filename>daemon.txt</stdout_filename>") +
                       task_xml(probe + "<inherit_environment/>\n"
                                        "<setenv>OMP_NUM_THREADS=$NTHREADS</setenv>\n"
                                        "<setenv>ZT_OWN=task</setenv>\n"
                                        "<stdout_filename>out.txt</stdout_filename>") +
                       task_xml(probe + "<setenv>ZT_OWN=alone</setenv>\n"
                                        "<stdout_filename>plain.txt</stdout_filename>")));
    // The variables are set in the test's own process, from which the wrapper inherits them. They
    // are removed right after the run and before the first ASSERT, because an ASSERT that fails
    // leaves the test at once and would leave them set for the tests that follow.
    setenv("ZT_OWN", "wrapper", 1);
    setenv("ZT_KEEP", "kept", 1);
    zt::WrapperRun o = zt::run_wrapper_in(slot, {"--nthreads", "3"});
    unsetenv("ZT_OWN");
    unsetenv("ZT_KEEP");
    ASSERT_TRUE(o.run.exited) << o.err;
    EXPECT_EQ(0, o.run.exit_code) << o.err;
    std::vector<std::string> env = lines_with(slot.read("out.txt"), "env:");
    // Compares whole entries, name and value, so a longer value with the same beginning doesn't
    // pass.
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    EXPECT_TRUE(has(env, "OMP_NUM_THREADS=3"));
    EXPECT_TRUE(has(env, "ZT_OWN=task"));
    // An environment can hold the same name twice. Had the entry been added beside the inherited
    // one instead of replacing it, the check for ZT_OWN=task would still pass and only this one
    // would fail.
    EXPECT_FALSE(has(env, "ZT_OWN=wrapper"));
    EXPECT_TRUE(has(env, "ZT_KEEP=kept"));
    EXPECT_TRUE(has(env, "PATH=" + std::string(getenv("PATH"))));
    // The daemon's stream is written before the wrapper ends it.
    std::vector<std::string> daemon_env = lines_with(slot.read("daemon.txt"), "env:");
    EXPECT_TRUE(has(daemon_env, "ZT_OWN=daemon"));
    EXPECT_TRUE(has(daemon_env, "ZT_KEEP=kept"));
    // The third task has no inherit_environment, so its single entry must be the complete list,
    // with neither PATH nor ZT_KEEP.
    EXPECT_EQ((std::vector<std::string>{"ZT_OWN=alone"}),
              lines_with(slot.read("plain.txt"), "env:"));
}

// The executable's path, like the stream files, is relative to the slot
// directory, although the task runs in exec_dir.
TEST(Driver, RelativeApplicationWithExecDirIsFoundFromTheSlot) {
    zt::Slot slot;
    ASSERT_EQ(0, mkdir(slot.path("bin").c_str(), 0755));
    ASSERT_EQ(0, mkdir(slot.path("sub").c_str(), 0755));
    // pwd shows the directory the script really runs in, and $* shows that the arguments arrive
    // too.
    slot.write_script("bin/run.sh", "pwd\necho \"args:$*\"\n");
    slot.write("job.xml", job_xml(task_xml("<application>bin/run.sh</application>\n"
                                           "<exec_dir>sub</exec_dir>\n"
                                           "<command_line>x y</command_line>\n"
                                           "<stdout_filename>out.txt</stdout_filename>")));
    zt::WrapperRun o = zt::run_wrapper_in(slot);
    ASSERT_TRUE(o.run.exited) << o.err;
    EXPECT_EQ(0, o.run.exit_code) << o.err;
    EXPECT_EQ(slot.path("sub") + "\nargs:x y\n", slot.read("out.txt")) << o.err;
    // The log shows the application's path as the job file gives it, with the arguments in
    // parentheses.
    EXPECT_NE(std::string::npos, o.err.find(" wrapper: running bin/run.sh (x y)\n")) << o.err;
}

// A file that holds only a soft_link element stands for the file it names. The test uses one in
// each place where the wrapper opens something by name: the job file, the application, stdin and
// stdout. A real symbolic link is tried separately in a second slot.
TEST(Driver, SoftLinkFilesAndSymbolicLinks) {
    zt::Slot slot;
    slot.write("job.xml", "<soft_link>real_job.xml</soft_link>\n");
    slot.write("real_job.xml", job_xml(task_xml("<application>probe_link</application>\n"
                                                "<command_line>--stdin</command_line>\n"
                                                "<stdin_filename>in_link</stdin_filename>\n"
                                                "<stdout_filename>out_link</stdout_filename>")));
    slot.write("probe_link", "<soft_link>" + zt::test_program("task_probe") + "</soft_link>\n");
    slot.write("in_link", "<soft_link>input.dat</soft_link>\n");
    slot.write("input.dat", "line one\nline two\n");
    slot.write("out_link", "<soft_link>result.txt</soft_link>\n");
    zt::WrapperRun o = zt::run_wrapper_in(slot);
    ASSERT_TRUE(o.run.exited);
    EXPECT_EQ(0, o.run.exit_code) << o.err;
    EXPECT_EQ((std::vector<std::string>{"line one", "line two"}),
              lines_with(slot.read("result.txt"), "stdin:"));
    // The output has to go to the target. If the wrapper opened out_link itself, the probe's lines
    // would end up in the link file and change it.
    EXPECT_EQ("<soft_link>result.txt</soft_link>\n", slot.read("out_link"));
    // Unlike a plain relative path, a linked application is logged under the path it resolves to.
    EXPECT_NE(std::string::npos, o.err.find("running " + zt::test_program("task_probe"))) << o.err;

    // A symbolic link named job.xml is opened as it is.
    zt::Slot linked;
    linked.write("elsewhere.xml", job_xml(task_xml("<application>/bin/echo</application>\n"
                                                   "<command_line>via symlink</command_line>\n"
                                                   "<stdout_filename>out.txt</stdout_filename>")));
    // The target is relative, and the system resolves it from the directory that holds the link,
    // so it works whatever directory the test itself runs in.
    ASSERT_EQ(0, symlink("elsewhere.xml", linked.path("job.xml").c_str()));
    o = zt::run_wrapper_in(linked);
    EXPECT_EQ(0, o.run.exit_code) << o.err;
    EXPECT_EQ("via symlink\n", linked.read("out.txt"));
}

// One way for a job to go wrong, with what the wrapper must then return and write. The strings are
// tested by their first character, so a field that isn't used has to be "" and not null; job alone
// may be null, which means that task is used.
struct FailureCase {
    const char* name;
    const char* task;        // inner XML of one task; "@" stands for the slot's script "t.sh"
    const char* script;      // body of t.sh, "" for none
    const char* job;         // whole job.xml instead of task; "-" for no job.xml
    const char* checkpoint;  // content of wrapper_checkpoint.txt, "" for none
    // The wrapper's own exit code, not the task's. An error number is cut to eight bits on exit:
    // -108 becomes 256 - 108 = 148, and -112 becomes 144.
    int status;
    // Text that must appear somewhere in the wrapper's error output. It may span several lines,
    // which then have to follow each other directly.
    const char* message;
};

// googletest finds this function by the type of its argument and prints the case's name with it.
// Without it, a failure would show the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failures : public ::testing::TestWithParam<FailureCase> {};

// Builds the slot from the case, runs the wrapper once and checks the exit code and the message.
// What a case leaves empty isn't written, so that a missing file can itself be the thing tested.
TEST_P(Failures, EndTheWrapperWithTheirStatusAndMessage) {
    const FailureCase& c = GetParam();
    zt::Slot slot;
    if (*c.script) slot.write_script("t.sh", c.script);
    std::string task = c.task;
    // Each round searches again from the start, so the loop ends only because the inserted path
    // holds no "@" of its own. A slot path with that character would make it run forever.
    for (size_t at; (at = task.find('@')) != std::string::npos;)
        task.replace(at, 1, slot.path("t.sh"));
    // Three cases: null wraps task in a job file, "-" leaves the slot without a job.xml, and any
    // other text becomes the whole file as it stands, which allows malformed XML.
    if (!c.job) {
        slot.write("job.xml", job_xml(task_xml(task)));
    } else if (strcmp(c.job, "-") != 0) {
        slot.write("job.xml", c.job);
    }
    if (*c.checkpoint) slot.write("wrapper_checkpoint.txt", c.checkpoint);
    zt::WrapperRun o = zt::run_wrapper_in(slot);
    // Even when the task is killed by a signal, the wrapper itself must end by a normal exit.
    ASSERT_TRUE(o.run.exited) << o.err;
    EXPECT_EQ(c.status, o.run.exit_code) << o.err;
    std::string message = c.message;
    for (size_t at; (at = message.find('@')) != std::string::npos;)
        message.replace(at, 1, slot.path("t.sh"));
    EXPECT_NE(std::string::npos, o.err.find(message)) << o.err;
}

// The "app exit status" numbers are raw wait statuses in hexadecimal. The exit code sits in the
// upper byte, so exit 3 gives 0x300, 0x6c00 is exit code 108 and 0x9400 is 148; a signal sits in
// the low bits, so kill -9 gives 0x9. The case names become parts of the test names, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Driver, Failures,
    ::testing::Values(
        FailureCase{"exit_code", "<application>@</application>", "exit 3\n", nullptr, "", 195,
                    "app exit status: 0x300\n"},
        FailureCase{"signal", "<application>@</application>", "kill -9 $$\n", nullptr, "", 195,
                    "app exit status: 0x9\n"},
        FailureCase{"missing_application", "<application>no_such_program</application>", "",
                    nullptr, "", 1, "application no_such_program missing\n"},
        FailureCase{"not_executable", "<application>job.xml</application>", "", nullptr, "", 195,
                    "execv() failed: : Permission denied\napp exit status: 0x6c00\n"},
        FailureCase{"stdout_unopenable",
                    "<application>@</application><stdout_filename>no/out</stdout_filename>",
                    "exit 0\n", nullptr, "", 195,
                    "Can't open no/out for stdout; exiting\napp exit status: 0x9400\n"},
        FailureCase{"stdin_missing",
                    "<application>@</application><stdin_filename>absent</stdin_filename>",
                    "exit 0\n", nullptr, "", 195,
                    "Can't open absent for stdin; exiting\napp exit status: 0x9400\n"},
        FailureCase{"exec_dir_missing", "<application>@</application><exec_dir>no</exec_dir>",
                    "exit 0\n", nullptr, "", 195, "chdir() to no failed\napp exit status: 0x100\n"},
        FailureCase{"job_missing", "", "", "-", "", 148,
                    "can't open job file job.xml\ncan't parse job file: -108\n"},
        FailureCase{"job_malformed", "", "", "<job_desc><task>", "", 144,
                    "can't parse job file: -112\n"},
        FailureCase{"job_wrong_root", "", "", "<job><task/></job>", "", 144,
                    "can't parse job file: -112\n"},
        FailureCase{"checkpoint_too_large", "<application>@</application>", "exit 0\n", nullptr,
                    "3 0.0\n", 1, "Checkpoint file: ntasks_completed too large: 3 > 1\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A checkpoint found at the start, with the tasks that must still run after it.
struct RestartCase {
    const char* name;
    const char* checkpoint;  // "" for none
    const char* ran;         // tasks that ran, in order
    // For a case that starts with 10 seconds this is 10: the time recorded before the restart has
    // to be carried on, not counted from zero again.
    double min_cpu;          // at least this much CPU in the final checkpoint
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class Restart : public ::testing::TestWithParam<RestartCase> {};

// Each of two tasks appends its letter to a log, so the log shows which ones ran and in what
// order. The final checkpoint must be the same kind of record wherever the run started.
TEST_P(Restart, SkipsTheCompletedTasks) {
    const RestartCase& c = GetParam();
    zt::Slot slot;
    slot.write_script("a.sh", "echo a >> log\n");
    slot.write_script("b.sh", "echo b >> log\n");
    slot.write("job.xml", job_xml(task_xml("<application>a.sh</application><weight>1</weight>") +
                                  task_xml("<application>b.sh</application><weight>3</weight>")));
    if (*c.checkpoint) slot.write("wrapper_checkpoint.txt", c.checkpoint);
    zt::WrapperRun o = zt::run_wrapper_in(slot);
    ASSERT_TRUE(o.run.exited);
    EXPECT_EQ(0, o.run.exit_code) << o.err;
    std::string ran;
    // The empty prefix yields every line, so the lines "a" and "b" join to "ab". With both tasks
    // already done neither script runs, and the result is an empty string.
    for (const std::string& line : lines_with(slot.read("log"), "")) ran += line;
    EXPECT_EQ(c.ran, ran);
    int n = -1;
    double cpu = -1;
    std::string text = slot.read("wrapper_checkpoint.txt");
    // A result of 2 means that both the task count and the CPU time were read. It is an ASSERT
    // because the checks below would otherwise compare the starting values of -1.
    ASSERT_EQ(2, sscanf(text.c_str(), "%d %lf", &n, &cpu)) << text;
    // The count includes the tasks that were skipped, so it is 2 even when only b ran, or nothing
    // did.
    EXPECT_EQ(2, n);
    EXPECT_GE(cpu, c.min_cpu);
}

// A checkpoint that can't be read as a number, or has a negative count, is treated like none at
// all: both tasks run. A count that is too large is an error instead, which the
// checkpoint_too_large case of Failures covers.
INSTANTIATE_TEST_SUITE_P(Driver, Restart,
                         ::testing::Values(RestartCase{"first_start", "", "ab", 0},
                                           RestartCase{"one_done", "1 10.000000\n", "b", 10},
                                           RestartCase{"all_done", "2 10.000000\n", "", 10},
                                           RestartCase{"letters", "abc\n", "ab", 0},
                                           RestartCase{"negative", "-1 0\n", "ab", 0}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Driver, DaemonRunsBesideTheTaskAndGetsSigtermAtTheEnd) {
    zt::Slot slot;
    // A shell runs a trap only after its current foreground command has ended. The short sleeps
    // let the daemon answer SIGTERM within about 0.05 seconds, where one long sleep would hold the
    // answer back.
    slot.write_script("daemon.sh",
                      "trap 'echo term >> daemon.log; exit 0' TERM\n"
                      "echo started >> daemon.log\n"
                      "while :; do sleep 0.05; done\n");
    // The task ends only once the daemon has been seen running.
    slot.write_script("task.sh",
                      "i=0\n"
                      "while ! grep -q started daemon.log 2>/dev/null; do\n"
                      "  i=$((i+1)); [ $i -gt 200 ] && exit 7; sleep 0.05\n"
                      "done\n"
                      "grep -q term daemon.log && exit 8\n"
                      "exit 0\n");
    slot.write("job.xml", job_xml(task_xml("<application>daemon.sh</application><daemon/>") +
                                  task_xml("<application>task.sh</application>")));
    zt::WrapperRun o = zt::run_wrapper_in(slot);
    ASSERT_TRUE(o.run.exited);
    EXPECT_EQ(0, o.run.exit_code) << o.err;
    // The daemon may write its last line after the wrapper has gone, so the log is polled. The
    // exact text also rules out a second start or a second signal.
    EXPECT_TRUE(zt::wait_for([&] { return slot.read("daemon.log") == "started\nterm\n"; }, 5))
        << slot.read("daemon.log");
}

// SIGKILL can't be caught, so the wrapper has no chance to end its task on the way out; the task
// has to go all the same.
TEST(Driver, TaskDiesWithTheWrapper) {
    zt::Slot slot;
    // exec replaces the shell but keeps its process ID, so the number in task.pid is that of the
    // sleep.
    slot.write_script("task.sh", "echo $$ > task.pid\nexec sleep 60\n");
    slot.write("job.xml", job_xml(task_xml("<application>task.sh</application>")));
    pid_t wrapper = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
    ASSERT_TRUE(zt::wait_for([&] { return !slot.read("task.pid").empty(); }, 20));
    pid_t task = atoi(slot.read("task.pid").c_str());
    ASSERT_GT(task, 0);
    // The task must be alive before the kill, or its absence afterwards would prove nothing.
    EXPECT_FALSE(zt::process_gone(task));
    kill(wrapper, SIGKILL);
    zt::wait_child(wrapper, 10);
    EXPECT_TRUE(zt::wait_for([&] { return zt::process_gone(task); }, 5));
    // Only needed when the check above has failed: it keeps the sleep from outliving the test.
    if (!zt::process_gone(task)) kill(task, SIGKILL);
}

// Follows files through a whole job: an archive is unpacked, the task adds up its numbers, and the
// new files that match a pattern are packed. Files that must stay out of the output are put there
// on purpose.
TEST(Driver, UnpacksInputsBeforeTheTaskAndPacksNewMatchingOutputs) {
    zt::Slot slot;
    zt::TempDir src;
    zt::write_file(src.path("data.txt"), "3\n4\n");
    std::vector<std::string> members = {src.path("data.txt")};
    // The vector's meaning depends on the mode: for packing it holds the files to put in, for
    // unpacking, as further down, the directory to write to.
    ASSERT_EQ(0, zelta_zip(ZIP_PACK, slot.path("input.zip"), &members));
    slot.write("old.out", "from before the job\n");
    // Exit code 9 means that the input archive was still there when the task started; it has to be
    // unpacked and removed before that. The sum is 3 + 4 = 7.
    slot.write_script("task.sh",
                      "[ -f input.zip ] && exit 9\n"
                      "awk '{ s += $1 } END { print s }' data.txt > result.out\n"
                      "echo log > log1\n"
                      "echo no > input.dat\n");
    // The patterns are searched for within the file name: "out" matches result.out, while "^log"
    // matches only names that begin with log, such as log1.
    slot.write("job.xml",
               job_xml("<unzip_input><zipfilename>input.zip</zipfilename></unzip_input>\n" +
                       task_xml("<application>task.sh</application>") +
                       "<zip_output><zipfilename>output.zip</zipfilename>"
                       "<filename>out</filename><filename>^log</filename></zip_output>\n"));
    zt::WrapperRun o = zt::run_wrapper_in(slot);
    ASSERT_TRUE(o.run.exited);
    ASSERT_EQ(0, o.run.exit_code) << o.err;
    EXPECT_FALSE(slot.exists("input.zip"));
    EXPECT_EQ("7\n", slot.read("result.out"));
    // The list decides what counts as new. That data.txt is in it shows that the list is made
    // after unpacking, so the job's inputs aren't mistaken for its outputs.
    std::string initial = slot.read("initial_file_list");
    for (const char* name : {"data.txt", "old.out", "wrapper_checkpoint.txt", "job.xml"}) {
        EXPECT_NE(std::string::npos, initial.find(std::string(name) + "\n")) << initial;
    }
    zt::TempDir out;
    std::vector<std::string> target = {out.dir};
    ASSERT_EQ(0, zelta_zip(ZIP_UNPACK, slot.path("output.zip"), &target));
    EXPECT_EQ("7\n", zt::read_file(out.path("result.out")));
    EXPECT_TRUE(zt::file_exists(out.path("log1")));
    // Each is left out for its own reason: old.out matches a pattern but was there before the
    // task, input.dat is new but matches no pattern, and data.txt fails on both counts.
    for (const char* name : {"old.out", "input.dat", "data.txt"}) {
        EXPECT_FALSE(zt::file_exists(out.path(name))) << name;
    }
}

// Under the client simulator: the fraction and CPU time the client sees.
struct SimRun {
    zt::RunResult run;
    std::vector<double> fractions;  // every fraction_done of the status log, in order
    // The slot's stderr.txt, used as the explanation when a check fails.
    std::string err;
};

// Runs a whole job under the simulator and waits for its end, at most 90 seconds. The job
// directory serves as the project directory too, which is what lets $PROJECT_DIR in a job file
// find the scripts put there. The entries of extra go after the fixed arguments.
SimRun run_under_sim(const zt::TempDir& job, const zt::Slot& slot, std::vector<std::string> extra) {
    std::vector<std::string> args = {zt::sim_path(),
                                     "--job",
                                     job.dir,
                                     "--slot",
                                     slot.dir,
                                     "--wrapper",
                                     zt::wrapper_path(),
                                     "--quiet",
                                     "--project-dir",
                                     job.dir,
                                     "--status-log",
                                     slot.path("status.log")};
    args.insert(args.end(), extra.begin(), extra.end());
    SimRun r;
    r.run = zt::run(args, slot.dir, 90);
    for (const std::string& v : lines_with(slot.read("status.log"), "<fraction_done>")) {
        // atof() stops at the first character that can't belong to a number, so the rest of the
        // line does no harm. It does read "nan" as NaN, so such a value would reach the checks of
        // the tests.
        r.fractions.push_back(atof(v.c_str()));
    }
    r.err = slot.read("stderr.txt");
    return r;
}

// Allows a small difference, since the values have been through decimal text. NaN is never found,
// as every comparison with it is false.
bool has_value(const std::vector<double>& v, double x) {
    for (double y : v) {
        if (fabs(x - y) < 1e-6) return true;
    }
    return false;
}

TEST(DriverUnderClient, FractionFollowsWeightsAndTheFractionFile) {
    zt::TempDir job;
    // $PROJECT_DIR in application is the project directory of init_data.xml.
    zt::write_file(job.path("first.sh"), "#!/bin/sh\nsleep 0.5\n");
    // The sleep keeps the task running after it has written its fraction, so that the wrapper has
    // time to read and report it.
    zt::write_file(job.path("second.sh"), "#!/bin/sh\necho 0.5 > frac\nsleep 1.5\n");
    // The wrapper starts these files directly, which needs the execute permission.
    chmod(job.path("first.sh").c_str(), 0755);
    chmod(job.path("second.sh").c_str(), 0755);
    zt::write_file(job.path("job.xml"),
                   job_xml(task_xml("<application>$PROJECT_DIR/first.sh</application>"
                                    "<weight>1</weight>") +
                           task_xml("<application>$PROJECT_DIR/second.sh</application>"
                                    "<weight>3</weight>"
                                    "<fraction_done_filename>frac</fraction_done_filename>")));
    zt::Slot slot;
    SimRun r = run_under_sim(job, slot, {});
    ASSERT_TRUE(r.run.exited);
    EXPECT_EQ(0, r.run.exit_code) << r.err;
    // With weights 1 and 3, the end of the first task gives 1 / 4 = 0.25. Half of the second then
    // gives (1 + 3 * 0.5) / 4 = 0.625.
    EXPECT_TRUE(has_value(r.fractions, 0.25)) << slot.read("status.log");
    EXPECT_TRUE(has_value(r.fractions, 0.625)) << slot.read("status.log");
    EXPECT_DOUBLE_EQ(1.0, r.fractions.back());
    // The reported fraction may stand still but must not go back, also where the second task takes
    // over from the first.
    for (size_t i = 1; i < r.fractions.size(); i++) EXPECT_GE(r.fractions[i], r.fractions[i - 1]);
}

// With a total weight of 0, dividing the finished weight by the total would be 0 / 0, which is
// NaN. The value must stay 0 instead, in the last report too.
TEST(DriverUnderClient, WeightsOfZeroReportNoProgressRatherThanNan) {
    zt::TempDir job;
    zt::write_file(job.path("job.xml"),
                   job_xml(task_xml("<application>/bin/sleep</application>"
                                    "<command_line>1.2</command_line><weight>0</weight>")));
    zt::Slot slot;
    SimRun r = run_under_sim(job, slot, {});
    ASSERT_TRUE(r.run.exited);
    EXPECT_EQ(0, r.run.exit_code) << r.err;
    ASSERT_FALSE(r.fractions.empty());
    // NaN is unequal to everything, itself included, so this comparison fails for it as well.
    for (double f : r.fractions) EXPECT_EQ(0.0, f) << slot.read("status.log");
}

// Weights that are negative, infinite, or add up past the range of double:
// the client still sees fractions within 0..1, never NaN, and 1 at the end.
TEST(DriverUnderClient, OddWeightsKeepTheFractionWithinZeroAndOne) {
    // Plain arithmetic goes wrong in each case: -1 of a total of 2 is -0.5, infinity divided by
    // infinity is NaN, and 1e308 twice overflows to infinity, which would give 0 instead of 0.5.
    // The first two must report 0 after the first task.
    struct Case {
        const char* first;
        const char* second;
        double after_first;  // the fraction once the first task is done
    } cases[] = {
        {"-1", "3", 0.0},
        {"inf", "1", 0.0},
        {"1e308", "1e308", 0.5},
    };
    for (const Case& c : cases) {
        std::string name = std::string(c.first) + " and " + c.second;
        zt::TempDir job;
        zt::write_file(job.path("job.xml"),
                       job_xml(task_xml("<application>/bin/sleep</application>"
                                        "<command_line>0.5</command_line><weight>" +
                                        std::string(c.first) + "</weight>") +
                               task_xml("<application>/bin/sleep</application>"
                                        "<command_line>1.2</command_line><weight>" +
                                        std::string(c.second) + "</weight>")));
        zt::Slot slot;
        SimRun r = run_under_sim(job, slot, {});
        ASSERT_TRUE(r.run.exited) << name;
        EXPECT_EQ(0, r.run.exit_code) << name << ": " << r.err;
        ASSERT_FALSE(r.fractions.empty()) << name;
        for (double f : r.fractions) {
            // Written as one condition that must be true, so NaN fails it, since both comparisons
            // are then false.
            EXPECT_TRUE(f >= 0 && f <= 1) << name << ": " << slot.read("status.log");
        }
        EXPECT_TRUE(has_value(r.fractions, c.after_first))
            << name << ": " << slot.read("status.log");
        EXPECT_EQ(1.0, r.fractions.back()) << name;
    }
}

// A suspend stops the task's own process; with multi_process it stops every
// descendant of the wrapper, the daemon too. A quit then ends both. The resume
// and the quit are two seconds apart: the wrapper acts on requests once a
// second, and on a loaded machine a resume acted on late and a quit on time
// would leave the resumed state too short a moment to be seen.
class SuspendResumeQuit : public ::testing::TestWithParam<bool> {};

// The simulator suspends at 1.5 seconds, resumes at 3 and quits at 5, while the test watches the
// process states from outside. The checks have to follow that order, because each state lasts only
// until the next request.
TEST_P(SuspendResumeQuit, ReachTheTaskAndWithMultiProcessTheDaemon) {
    bool multi = GetParam();
    zt::TempDir job;
    // Both commands write the shell's process ID and then exec sleep, so the recorded numbers stay
    // valid and each process normally shows state 'S'.
    zt::write_file(job.path("job.xml"),
                   job_xml(task_xml("<application>/bin/sh</application><daemon/>"
                                    "<command_line>-c 'echo $$ > daemon.pid; exec sleep 60'"
                                    "</command_line>") +
                           task_xml(std::string("<application>/bin/sh</application>") +
                                    (multi ? "<multi_process/>" : "") +
                                    "<command_line>-c 'echo $$ > task.pid; exec sleep 60'"
                                    "</command_line>")));
    zt::Slot slot;
    // Started in the background: the states can only be observed while the simulator is still
    // running.
    pid_t sim = zt::spawn(
        {zt::sim_path(), "--job", job.dir, "--slot", slot.dir, "--wrapper", zt::wrapper_path(),
         "--quiet", "--at", "1.5:suspend", "--at", "3:resume", "--at", "5:quit"},
        slot.dir);
    // Both numbers must be on file before either is used, as the daemon and the task start
    // independently of each other.
    ASSERT_TRUE(zt::wait_for(
        [&] { return !slot.read("task.pid").empty() && !slot.read("daemon.pid").empty(); }, 20));
    pid_t task = atoi(slot.read("task.pid").c_str());
    pid_t daemon = atoi(slot.read("daemon.pid").c_str());
    EXPECT_TRUE(zt::wait_for([&] { return zt::process_stopped(task); }, 4))
        << zt::process_state(task);
    // A signalled process runs for a moment ('R') on its way to the new state.
    EXPECT_TRUE(zt::wait_for(
        [&] {
            // Without multi_process the daemon must be left sleeping while the task is stopped.
            return multi ? zt::process_stopped(daemon)
                         : zt::process_state(daemon) == 'S' && !zt::process_stopped(daemon);
        },
        4))
        << zt::process_state(daemon);
    // After the resume both must be asleep again and not stopped. In the single_process case the
    // daemon was never stopped, so its check passes at once.
    EXPECT_TRUE(zt::wait_for(
        [&] { return zt::process_state(task) == 'S' && !zt::process_stopped(task); }, 4))
        << zt::process_state(task);
    EXPECT_TRUE(zt::wait_for(
        [&] { return zt::process_state(daemon) == 'S' && !zt::process_stopped(daemon); }, 4))
        << zt::process_state(daemon);
    zt::RunResult r = zt::wait_child(sim, 30);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");
    // A quit ends the run before the job is complete, so this file must not have been left in the
    // slot.
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
    // Polled, since the two processes may disappear shortly after the simulator has ended. Their
    // own sleeps of 60 seconds are much longer than this wait, so they can't pass the check by
    // simply running out.
    EXPECT_TRUE(
        zt::wait_for([&] { return zt::process_gone(task) && zt::process_gone(daemon); }, 5));
}

INSTANTIATE_TEST_SUITE_P(DriverUnderClient, SuspendResumeQuit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Names the two runs by what they test; googletest would otherwise
                             // just number them.
                             return std::string(info.param ? "multi_process" : "single_process");
                         });

}  // namespace
