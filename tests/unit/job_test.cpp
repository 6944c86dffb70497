// The job description reader, its macros, the wrapper's arguments and the
// checkpoint file.
#include "wrapper/job.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "in_slot.h"
#include "runtime/init_data.h"
#include "wrapper/archives.h"

namespace {

// Runs the test body inside a fresh slot directory, as the wrapper runs,
// with a fresh record of the driver's state.
struct InSlot : zt::InSlot {
    // Each test gets a new fixture object and so a new Job. The references below are bound to this
    // Job's own members, so it has to be declared before them. A test that sets nthreads is
    // changing the same object that it later hands to parse_job_file.
    Job job;
    std::vector<TASK>& tasks = job.tasks;
    std::vector<TASK>& daemons = job.daemons;
    int& nthreads = job.nthreads;
    APP_INIT_DATA& aid = job.aid;

    // The base SetUp runs first, then the driver state is put into a known condition. An empty
    // project_dir matters to the expectations: with it $PROJECT_DIR expands to ".", which is why a
    // job file's "$PROJECT_DIR/run" is later expected as "./run".
    void SetUp() override {
        zt::InSlot::SetUp();
        tasks.clear();
        daemons.clear();
        nthreads = 1;
        aid.project_dir[0] = 0;
    }
};

// Runs str_replace_all on a heap buffer of exactly len bytes and returns the result as a string.
// With a small len such as 10 a test can reach the cut-off without needing long input.
std::string replaced(std::string s, const char* pattern, const char* replacement,
                     int len = JOB_VALUE_LEN) {
    // The filler is not zero, so a result that lost its terminator would show trailing X
    // characters instead of ending by luck.
    std::vector<char> buf((size_t)len, 'X');
    // size() + 1 takes the terminator along when the text fits. A longer text is copied up to len
    // bytes and then closed by the next line.
    memcpy(buf.data(), s.c_str(), std::min(s.size() + 1, (size_t)len));
    buf[(size_t)len - 1] = 0;
    // The length passed is the whole buffer with the terminator's byte included, so at most len -
    // 1 characters of text can remain.
    str_replace_all(buf.data(), pattern, replacement, len);
    return buf.data();
}

// The cases with len 10 show the cut. "ab$Xcd" with "123456" would become "ab123456cd", which is
// 10 characters, and only 9 fit beside the terminator, so the final d is lost. "$X$X$X" with
// "abcd" would need 12 characters and ends in the middle of the third copy.
TEST(StrReplaceAll, ReplacesEveryOccurrenceAndTerminates) {
    struct Case {
        const char* s;
        const char* pattern;
        const char* replacement;
        int len;
        const char* want;
    } cases[] = {
        {"a $X b $X", "$X", "1", JOB_VALUE_LEN, "a 1 b 1"},
        {"$X$X", "$X", "long value", JOB_VALUE_LEN, "long valuelong value"},
        {"none here", "$X", "1", JOB_VALUE_LEN, "none here"},
        {"", "$X", "1", JOB_VALUE_LEN, ""},
        {"$X", "$X", "", JOB_VALUE_LEN, ""},
        // A replacement that holds the pattern is inserted once per occurrence.
        {"a$Xb$X", "$X", "<$X>", JOB_VALUE_LEN, "a<$X>b<$X>"},
        {"$NTHREADS", "$NTHREADS", "$NTHREADS$NTHREADS", JOB_VALUE_LEN, "$NTHREADS$NTHREADS"},
        // Growth past the buffer is cut at len - 1 characters.
        {"ab$Xcd", "$X", "123456", 10, "ab123456c"},
        {"ab$Xcd", "$X", "1234567890", 10, "ab1234567"},
        {"$X$X$X", "$X", "abcd", 10, "abcdabcda"},
        // An empty pattern would match everywhere: nothing is done.
        {"abc", "", "x", JOB_VALUE_LEN, "abc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.want, replaced(c.s, c.pattern, c.replacement, c.len))
            << c.s << " / " << c.pattern << " -> " << c.replacement;
    }
}

// Fills the buffer with as many 9-character macros as fit and replaces each by 12 characters. The
// text therefore grows by 3 per macro and must be cut so that exactly the last byte is left for
// the terminator.
TEST(StrReplaceAll, FullBufferOfMacrosStaysInside) {
    std::string s;
    while (s.size() + 9 < JOB_VALUE_LEN) s += "$NTHREADS";
    std::string out = replaced(s, "$NTHREADS", "123456789012");
    EXPECT_EQ((size_t)JOB_VALUE_LEN - 1, out.size());
}

// An empty project directory is replaced by "." so that the path stays relative. The macro name
// needs no word boundary after it: "$PROJECT_DIRX" becomes ".X".
TEST(MacroSubstitute, ProjectDirAndNthreads) {
    Job job;
    APP_INIT_DATA& aid = job.aid;
    int& nthreads = job.nthreads;
    struct Case {
        const char* project_dir;
        int threads;
        const char* in;
        const char* want;
    } cases[] = {
        {"", 1, "DATA=$PROJECT_DIR/data", "DATA=./data"},
        {"/p", 1, "$PROJECT_DIR/x", "/p/x"},
        {"", 4, "-t $NTHREADS", "-t 4"},
        {"/p", 8, "$PROJECT_DIR $NTHREADS $NTHREADS", "/p 8 8"},
        {"", 1, "$PROJECT_DIRX", ".X"},
    };
    for (const Case& c : cases) {
        snprintf(aid.project_dir, sizeof(aid.project_dir), "%s", c.project_dir);
        // nthreads refers to job.nthreads, so this assignment is what macro_substitute sees
        // through job.
        nthreads = c.threads;
        char buf[JOB_VALUE_LEN];
        snprintf(buf, sizeof(buf), "%s", c.in);
        // The text is replaced in place, and the call passes no length, so buf is given the full
        // JOB_VALUE_LEN bytes.
        macro_substitute(job, buf);
        EXPECT_STREQ(c.want, buf) << c.in;
    }
    aid.project_dir[0] = 0;
    nthreads = 1;
}

// The value has to be the word after "--nthreads". The "--nthreads=4" form is not recognised and
// leaves the count at 1, and words such as "-v" or "x" around the option do not disturb it.
TEST(WrapperArgs, NthreadsOnlyAsASeparateWordWithAValue) {
    Job job;
    int& nthreads = job.nthreads;
    struct Case {
        std::vector<const char*> args;
        int want;
    } cases[] = {
        {{"wrapper", "--nthreads", "4"}, 4},
        {{"wrapper", "-v", "--nthreads", "2", "x"}, 2},
        {{"wrapper", "--nthreads=4"}, 1},
        {{"wrapper", "--nthreads"}, 1},  // no value: stays 1
        {{"wrapper"}, 1},
    };
    for (const Case& c : cases) {
        // Reset before each case, because arguments without a usable value leave nthreads as it
        // was. Without this the 2 from the second case would still be there in the third.
        nthreads = 1;
        std::vector<char*> argv;
        // argv is an array of char*, hence the cast. The words are still string literals, so
        // parse_wrapper_args must not write into them.
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        // The closing null follows the convention of main's argv and is not counted in the argc
        // passed below.
        argv.push_back(nullptr);
        parse_wrapper_args((int)c.args.size(), argv.data(), job);
        EXPECT_EQ(c.want, nthreads) << c.args.size();
    }
    nthreads = 1;
}

using JobFile = InSlot;

// Covers one task that uses each element, one daemon and one task with the daemon flag set to 0.
// The daemon goes to its own list, so the document's third task is tasks[1], while element_number
// still says 3.
TEST_F(JobFile, ReadsEveryElementOfATask) {
    // Has to be set before the file is read, because the macros are expanded during parsing: "-t
    // $NTHREADS" comes back as "-t 3".
    nthreads = 3;
    slot.write("job.xml",
               "<?xml version=\"1.0\"?>\n"
               "<!-- a job -->\n"
               "<job_desc>\n"
               "  <task>\n"
               "    <application>worker</application>\n"
               "    <exec_dir>$PROJECT_DIR/run</exec_dir>\n"
               "    <setenv>A=1</setenv>\n"
               "    <setenv>DATA=$PROJECT_DIR/data</setenv>\n"
               "    <stdin_filename>in.txt</stdin_filename>\n"
               "    <stdout_filename>out.txt</stdout_filename>\n"
               "    <stderr_filename>err.txt</stderr_filename>\n"
               "    <command_line>-t $NTHREADS &quot;a b&quot;</command_line>\n"
               "    <checkpoint_filename>ckpt</checkpoint_filename>\n"
               "    <fraction_done_filename>frac</fraction_done_filename>\n"
               "    <weight>2.5</weight>\n"
               "    <multi_process/>\n"
               "    <append_cmdline_args>1</append_cmdline_args>\n"
               "  </task>\n"
               "  <task><application>d</application><daemon/><inherit_environment/></task>\n"
               "  <task><application>second</application><daemon>0</daemon></task>\n"
               "</job_desc>\n");
    std::vector<LogLine> messages;
    ASSERT_EQ(0, parse_job_file("job.xml", job, messages));
    EXPECT_TRUE(messages.empty());
    ASSERT_EQ(2u, tasks.size());
    ASSERT_EQ(1u, daemons.size());
    // A reference into the vector, valid only as long as nothing adds to or clears tasks.
    const TASK& t = tasks[0];
    EXPECT_EQ("worker", t.application);
    EXPECT_EQ("./run", t.exec_dir);
    EXPECT_EQ((std::vector<std::string>{"A=1", "DATA=./data"}), t.setenv_entries);
    EXPECT_EQ("in.txt", t.stdin_filename);
    EXPECT_EQ("out.txt", t.stdout_filename);
    EXPECT_EQ("err.txt", t.stderr_filename);
    // Both steps show here: the macro became 3 and the &quot; entities became plain quotes, which
    // a later split into words can use.
    EXPECT_EQ("-t 3 \"a b\"", t.command_line);
    EXPECT_EQ("ckpt", t.checkpoint_filename);
    EXPECT_EQ("frac", t.fraction_done_filename);
    EXPECT_EQ(2.5, t.weight);
    EXPECT_TRUE(t.multi_process);
    EXPECT_TRUE(t.append_cmdline_args);
    EXPECT_FALSE(t.daemon);
    // Reading the description starts nothing, so the pid is still 0 and the checkpoint still
    // counts as unchecked.
    EXPECT_EQ(0, t.pid);
    EXPECT_TRUE(t.checkpoint_unchecked);
    EXPECT_EQ("second", tasks[1].application);
    // No weight element was given, so this is the default of 1.
    EXPECT_EQ(1.0, tasks[1].weight);
    EXPECT_FALSE(tasks[1].multi_process);
    EXPECT_FALSE(t.inherit_environment);
    EXPECT_EQ("d", daemons[0].application);
    EXPECT_TRUE(daemons[0].daemon);
    EXPECT_TRUE(daemons[0].inherit_environment);
    // The document order survives the split into tasks and daemons.
    EXPECT_EQ(1, t.element_number);
    EXPECT_EQ(2, daemons[0].element_number);
    EXPECT_EQ(3, tasks[1].element_number);
}

TEST_F(JobFile, ResultsAndMessagesForOddDocuments) {
    struct Case {
        const char* name;
        const char* xml;  // nullptr: no job.xml at all
        int want;
        // A task is added to the list only once its end tag has been read. "no end" therefore
        // fails with the one finished task kept, while "end inside task" fails with none.
        size_t ntasks;
        const char* message;  // expected on standard error, "" for none
    } cases[] = {
        {"missing", nullptr, -108, 0, "can't open job file job.xml"},
        {"other root", "<job><task/></job>", -112, 0, ""},
        {"no end", "<job_desc><task><application>a</application></task>", -112, 1, ""},
        {"end inside task", "<job_desc><task><application>a</application>", -112, 0, ""},
        {"empty job", "<job_desc></job_desc>", 0, 0, ""},
        {"stray text", "<job_desc>hello<task></task></job_desc>", 0, 1,
         "unexpected text in job.xml: hello"},
        {"unknown tag", "<job_desc><foo/><task></task></job_desc>", 0, 1,
         "unexpected tag in job.xml: foo/"},
        {"unknown element in task",
         "<job_desc><task><foo>bar</foo><application>a</application></task></job_desc>", 0, 1,
         "TASK::parse(): unexpected text bar"},
        {"flag word refused", "<job_desc><task><daemon>true</daemon></task></job_desc>", 0, 1, ""},
        {"repeated element overwrites",
         "<job_desc><task><application>a</application><application>b</application>"
         "<weight>0</weight></task></job_desc>",
         0, 1, ""},
    };
    for (const Case& c : cases) {
        // Both lists are emptied first so that the counts checked below belong to this case alone.
        tasks.clear();
        daemons.clear();
        // Removes the previous case's file, so a case with a null xml really finds no job.xml.
        unlink("job.xml");
        if (c.xml) slot.write("job.xml", c.xml);
        // The messages come back to the caller; nothing is written.
        std::vector<LogLine> messages;
        // Capturing starts before the call and ends right after it, so anything the parser wrote
        // to standard error itself would fail the next check.
        testing::internal::CaptureStderr();
        int r = parse_job_file("job.xml", job, messages);
        EXPECT_EQ("", testing::internal::GetCapturedStderr()) << c.name;
        std::string err = log_lines_text(messages);
        EXPECT_EQ(c.want, r) << c.name;
        EXPECT_EQ(c.ntasks, tasks.size()) << c.name;
        EXPECT_TRUE(daemons.empty()) << c.name;
        if (*c.message) {
            // Only a part of the text is looked for, so the message may carry more around it. A
            // case with an empty message instead demands that there is none at all.
            EXPECT_NE(std::string::npos, err.find(c.message)) << c.name << ": " << err;
        } else {
            EXPECT_EQ("", err) << c.name;
        }
    }
    // The last case: later values win, and a weight of 0 is kept.
    ASSERT_EQ(1u, tasks.size());
    EXPECT_EQ("b", tasks[0].application);
    EXPECT_EQ(0.0, tasks[0].weight);
}

// A weight that would take the job's fraction out of 0..1, or make it NaN,
// counts as 0 with one message naming its task; others are kept.
TEST_F(JobFile, NegativeOrNonFiniteWeightCountsAsZero) {
    // The weight is judged by its final value and not element by element. "-1" followed by "nan"
    // gives a single message, and "-1" followed by "2" gives none and keeps the 2.
    struct Case {
        const char* weights;  // the weight elements of the task
        double want;
        bool message;
    } cases[] = {
        {"<weight>3</weight>", 3, false},
        {"<weight>1e308</weight>", 1e308, false},
        {"<weight>0</weight>", 0, false},
        {"<weight>-1</weight>", 0, true},
        {"<weight>inf</weight>", 0, true},
        {"<weight>-inf</weight>", 0, true},
        {"<weight>nan</weight>", 0, true},
        {"<weight>-1</weight><weight>nan</weight>", 0, true},
        {"<weight>-1</weight><weight>2</weight>", 2, false},  // the last one wins
    };
    for (const Case& c : cases) {
        tasks.clear();
        slot.write("job.xml", std::string("<job_desc><task><application>worker7</application>") +
                                  c.weights + "</task></job_desc>");
        std::vector<LogLine> messages;
        EXPECT_EQ(0, parse_job_file("job.xml", job, messages)) << c.weights;
        std::string err = log_lines_text(messages);
        ASSERT_EQ(1u, tasks.size()) << c.weights;
        EXPECT_EQ(c.want, tasks[0].weight) << c.weights;
        size_t at = err.find("TASK::parse(): weight ");
        if (c.message) {
            EXPECT_NE(std::string::npos, at) << c.weights;
            EXPECT_NE(std::string::npos, err.find("of task worker7 counts as 0\n")) << err;
            // The search starts after the first line break, so a second message about a weight
            // would be found and fail the case.
            EXPECT_EQ(std::string::npos, err.find("weight", err.find('\n') + 1)) << err;
        } else {
            EXPECT_EQ("", err) << c.weights;
        }
    }
}

// The fractions the client gets at the end of each task and while one runs.
TEST(JobFraction, StaysWithinZeroAndOneForEveryTotal) {
    // Adding two or more of these values overflows a double to infinity. Four weights of max must
    // still give 0.25, 0.5, 0.75 and 1, so the shares cannot come from a plain sum of the weights.
    const double big = 1e308, max = std::numeric_limits<double>::max();
    struct Case {
        std::vector<double> weights;
        // The fraction of the whole job reached when each task ends. Weights 1 and 3 give 1/4 and
        // then 4/4. A task of weight 0 ends where the one before it ended, and if no task has a
        // weight all ends are 0.
        std::vector<double> ends;
    } cases[] = {
        {{1, 3}, {0.25, 1}},
        {{0, 3}, {0, 1}},
        {{1, 1, 2}, {0.25, 0.5, 1}},
        {{big, big}, {0.5, 1}},
        {{max, max, max, max}, {0.25, 0.5, 0.75, 1}},
        {{max, 0, max}, {0.5, 0.5, 1}},
        {{0, 0}, {0, 0}},
        {{}, {}},
        // Weights that parse() lets through only as 0 count as 0 here too.
        {{-1, 3}, {0, 1}},
        {{std::numeric_limits<double>::infinity(), 1}, {0, 1}},
        {{std::numeric_limits<double>::quiet_NaN(), 1, 1}, {0, 0.5, 1}},
    };
    for (const Case& c : cases) {
        std::vector<TASK> job(c.weights.size());
        // The weights are set directly instead of through a job file, so values that the reader
        // would have turned into 0 reach task_end_fractions as well.
        for (size_t i = 0; i < job.size(); i++) job[i].weight = c.weights[i];
        std::vector<double> ends = task_end_fractions(job);
        ASSERT_EQ(c.ends.size(), ends.size());
        for (size_t i = 0; i < ends.size(); i++) {
            // Exact comparison works because the expected values, such as 0.25 and 0.75, are exact
            // in binary.
            EXPECT_EQ(c.ends[i], ends[i])
                << "task " << i << " of " << c.weights.size() << ", weight " << c.weights[i];
        }
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // f is the running task's own fraction, mapped onto the span from start to end: 0.25 + 0.5 *
    // (1 - 0.25) = 0.625. A NaN counts as no progress and gives start, and results outside the
    // range are held at 0 or 1, as for f = 2 or an end of 1.2.
    struct Running {
        double start, end, f, want;
    } running[] = {
        {0.25, 1, 0.5, 0.625}, {0.25, 1, 0, 0.25}, {0.25, 1, 1, 1},
        {0, 0, 0.5, 0},        {0.5, 0.5, 1, 0.5}, {0.25, 1, nan, 0.25},
        {0.9, 1.2, 1, 1},      {-0.5, 0, 0, 0},    {0.25, 1, 2, 1},
    };
    for (const Running& r : running) {
        EXPECT_EQ(r.want, job_fraction(r.start, r.end, r.f))
            << r.start << " to " << r.end << " at " << r.f;
    }
}

using Checkpoint = InSlot;

TEST_F(Checkpoint, WritesTheLineAndReadsItBack) {
    // Both outputs start at -1, so the zeroes checked after the failed read prove that
    // read_checkpoint sets them even when there is no file.
    int n = -1;
    double cpu = -1;
    EXPECT_EQ(-108, read_checkpoint(n, cpu));
    EXPECT_EQ(0, n);
    EXPECT_EQ(0.0, cpu);

    write_checkpoint(2, 3725.31);
    EXPECT_EQ("2 3725.310000\n", slot.read("wrapper_checkpoint.txt"));
    // The temporary file must be gone once the write has succeeded.
    EXPECT_FALSE(slot.exists(CHECKPOINT_TEMP_FILENAME));
    EXPECT_EQ(0, read_checkpoint(n, cpu));
    EXPECT_EQ(2, n);
    // The time went through decimal text with six places, so it is compared with a small tolerance
    // and not bit for bit.
    EXPECT_DOUBLE_EQ(3725.31, cpu);
}

// A file that exists but cannot be understood returns 0, unlike a missing one, which returns -108.
// "7" alone has a valid first number but no time, and then the 7 is not used either: both outputs
// are 0.
TEST_F(Checkpoint, UnreadableContentCountsAsPresentWithZeroes) {
    for (const char* text : {"abc\n", "", "7\n", "x 5.0\n"}) {
        slot.write("wrapper_checkpoint.txt", text);
        int n = -1;
        double cpu = -1;
        EXPECT_EQ(0, read_checkpoint(n, cpu)) << text;
        EXPECT_EQ(0, n) << text;
        EXPECT_EQ(0.0, cpu) << text;
    }
}

TEST_F(Checkpoint, UnwritableSlotSkipsTheCheckpoint) {
    // A directory in the way of the temporary file: the write fails quietly
    // and the old checkpoint stays.
    write_checkpoint(1, 1.0);
    // A directory of that name cannot be opened for writing even by root, whereas a read-only mode
    // would not stop a test run as root.
    ASSERT_EQ(0, mkdir(CHECKPOINT_TEMP_FILENAME, 0755));
    write_checkpoint(2, 2.0);
    EXPECT_EQ("1 1.000000\n", slot.read("wrapper_checkpoint.txt"));
    rmdir(CHECKPOINT_TEMP_FILENAME);
}

// A process that rewrites its checkpoint as fast as it can is killed at
// random moments; every time the file must hold one whole line.
TEST_F(Checkpoint, NeverTornByAKill) {
    // Puts a whole line in place first, so a child killed before its first write still leaves
    // something valid to read.
    write_checkpoint(0, 0.0);
    // Seeding with the process id varies the kill moments from run to run.
    srand((unsigned)getpid());
    for (int round = 0; round < 100; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child never leaves this loop, so it cannot return into the test framework and
            // run the remaining tests a second time.
            for (int i = 1;; i++) write_checkpoint(i, i * 1.5);
        }
        // Waits between 0 and 4999 microseconds, so the kill can fall at different stages of a
        // write.
        usleep((useconds_t)(rand() % 5000));
        kill(pid, SIGKILL);
        int st;
        // The file is read only after the child has been reaped. Before that it could still be
        // writing, and the check would race with it.
        waitpid(pid, &st, 0);
        std::string text = slot.read("wrapper_checkpoint.txt");
        ASSERT_TRUE(zt::whole_checkpoint_line(text)) << "round " << round << ": [" << text << "]";
    }
}

}  // namespace
