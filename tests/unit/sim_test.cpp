// The simulator's command line and its explanation of an ending.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "slot.h"
#include "tools/sim_args.h"
#include "tools/sim_ending.h"

namespace {

// parse_args on the words after the program's name.
bool parse(std::vector<std::string> words, Options& o) {
    // argv needs the program's name at index 0 and a null at the end, which argc leaves out. The
    // insertion comes before the pointers are taken because it moves the strings. words dies on
    // return, so o must not keep pointers into it.
    words.insert(words.begin(), "zelta_sim");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return parse_args((int)words.size(), argv.data(), o);
}

// Everything after -- goes to wrapper_args as it stands. An --at value splits at the colon, so
// 3:suspend gives time 3 and action suspend. No word here touches init_data, which stays true by
// default.
TEST(SimArgs, ReadsValuesActionsAndTheWrappersArguments) {
    Options o;
    ASSERT_TRUE(parse(
        {"--job", "j", "--slot", "s", "--timeout", "2.5", "--at", "3:suspend", "--at", "4:resume",
         "--restarts", "2", "--client-pid", "standin", "--no-shmem", "--", "--nthreads", "4"},
        o));
    EXPECT_EQ("j", o.job_dir);
    EXPECT_EQ("s", o.slot_dir);
    EXPECT_DOUBLE_EQ(2.5, o.timeout);
    ASSERT_EQ(2u, o.actions.size());
    EXPECT_DOUBLE_EQ(3, o.actions[0].at);
    EXPECT_EQ("resume", o.actions[1].action);
    EXPECT_EQ(2, o.restarts);
    EXPECT_EQ("standin", o.client_pid_mode);
    EXPECT_FALSE(o.shmem);
    EXPECT_TRUE(o.init_data);
    EXPECT_EQ((std::vector<std::string>{"--nthreads", "4"}), o.wrapper_args);
}

// The batch's own options (and --slot) are not passed on to its jobs' sessions.
TEST(SimArgs, SessionArgumentsLeaveOutTheBatchsOwn) {
    Options o;
    ASSERT_TRUE(parse({"--batch", "b", "--slots", "3", "--slot", "s", "--quiet", "--at", "1:quit",
                       "--batch-csv", "c"},
                      o));
    EXPECT_EQ("b", o.batch_dir);
    EXPECT_EQ(3, o.batch_slots);
    EXPECT_EQ("c", o.batch_csv);
    // What remains keeps its order, and --at stays with its value.
    EXPECT_EQ((std::vector<std::string>{"--quiet", "--at", "1:quit"}), o.session_args);
}

TEST(SimArgs, RefusesBadValues) {
    // The rows cover a missing value, a negative or non-finite number, trailing text as in 5s, an
    // --at without a colon or with a bad time or action, a fractional restart count, zero slots
    // and an unknown option.
    const std::vector<std::vector<std::string>> bad = {
        {"--job"},
        {"--timeout", "-1"},
        {"--timeout", "5s"},
        {"--checkpoint-period", "nan"},
        {"--at", "5"},
        {"--at", "x:suspend"},
        {"--at", "5:sleep"},
        {"--restarts", "1.5"},
        {"--slots", "0"},
        {"--client-pid", "12a"},
        {"--no-such-option"},
    };
    for (const auto& words : bad) {
        Options o;
        EXPECT_FALSE(parse(words, o)) << words[0] << (words.size() > 1 ? " " + words[1] : "");
    }
}

std::string explanation(const std::string& slot, int status, bool signaled, int sig) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    explain_end(slot, status, signaled, sig, out);
    // The stream is closed before text and size are read, as open_memstream sets them only on a
    // flush or close. The buffer belongs to the caller, hence the copy and the free.
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

TEST(SimEnding, NamesTheMeaningOfTheStatusAndTheMarkers) {
    zt::Slot slot;
    std::string s = explanation(slot.dir, 0, false, 0);
    EXPECT_NE(std::string::npos, s.find("wrapper exit status 0: the wrapper stopped on a quit"))
        << s;
    EXPECT_NE(std::string::npos, s.find("zelta_finish_called     absent")) << s;
    EXPECT_NE(std::string::npos, s.find("no stderr.txt")) << s;

    // Status 0 alone reads as a stop on a quit; this marker, even empty, turns the same status
    // into a completed job.
    slot.write("zelta_finish_called", "");
    slot.write("wrapper_checkpoint.txt", "2 0 1.5\n");
    slot.write("stderr.txt", "");
    s = explanation(slot.dir, 0, false, 0);
    EXPECT_NE(std::string::npos, s.find("the job completed")) << s;
    EXPECT_NE(std::string::npos, s.find("wrapper_checkpoint.txt  present: 2 0 1.5\n")) << s;
    EXPECT_NE(std::string::npos, s.find("(diagnostics in stderr.txt)")) << s;

    EXPECT_NE(std::string::npos, explanation(slot.dir, 195, false, 0).find("a task failed"));
    // 137 is 128 + 9, but with signaled true the text names the signal.
    s = explanation(slot.dir, 137, true, 9);
    EXPECT_NE(std::string::npos, s.find("wrapper ended by signal 9")) << s;
}

}  // namespace
