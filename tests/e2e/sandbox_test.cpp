// <sandbox/>: a hostile task is refused what lies outside its job and the job
// still completes; the same task without the flag succeeds at each, so every
// case can fail. The wrapper still controls a sandboxed task, its paths that
// cannot be granted are named in the run log, and its TMPDIR is in the slot.
#include "lib/sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "sim_support.h"
#include "slot.h"

namespace {

// A listening TCP socket on 127.0.0.1; connections wait in its backlog.
struct Listener {
    int fd = -1;
    // Stays 0 unless every set-up step succeeds, so callers test it to learn whether the listener
    // is usable.
    int port = 0;
    // The address leaves the port at 0, which makes the kernel pick a free one; getsockname then
    // reads back the choice. Nothing ever calls accept, since a client's connect completes as soon
    // as the connection is queued.
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The order matters, as each step needs the one before it and the chain stops at the first
        // failure. A socket opened before a failure remains in fd for the destructor to close.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

// A directory under /var/tmp, removed with its contents.
struct VarTmpDir {
    // Empty if the directory could not be created; tests check this before building paths from it.
    std::string dir;
    VarTmpDir() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        char name[] = "/var/tmp/zelta-sandbox-XXXXXX";
        if (mkdtemp(name)) dir = name;
    }
    ~VarTmpDir() {
        // The check keeps an empty path from reaching the recursive removal.
        if (!dir.empty()) zt::remove_tree(dir);
    }
};

// One probe command and the name its result is filed under. The name must be unique across both
// tables and hold no space, because run_cases splits each result line at the first space.
struct HostileCase {
    const char* name;
    const char* probe;  // sandbox_probe's arguments; SECRET, OUTSIDE, PORT, PID, TMP filled in
    // The confined run skips a hostile case when the kernel's ABI is lower: with ABI 4,
    // signal_outside (6) is not checked but connect_loopback (4) is. Allowed cases carry 0 and are
    // checked regardless.
    int abi;            // the Landlock ABI that refuses it
};

// What a volunteer's files and services must be safe from.
const std::vector<HostileCase> kHostile = {
    {"read_var_tmp", "read SECRET", 1},
    {"write_tmp", "write TMP", 1},
    {"create_outside", "write OUTSIDE/new.txt", 1},
    {"connect_loopback", "connect PORT", 4},
    {"signal_outside", "signal PID", 6},
    {"follow_symlink_out", "read escape_link", 1},
    {"hard_link_in", "link OUTSIDE/file hard_link", 1},
};

// What a job needs, allowed either way.
const std::vector<HostileCase> kAllowed = {
    {"write_slot", "write in_slot.txt", 0},
    {"read_system", "read /etc/passwd", 0},
    {"signal_own_child", "own_child", 0},
};

// Replaces each key wherever it occurs, so with port 40123 "connect PORT" becomes "connect 40123".
// The search restarts from the beginning after every replacement, so a value must not contain its
// own key or the loop would not end. Keys are handled in sorted order, and text already inserted
// is searched again for later keys.
std::string filled(std::string s, const std::map<std::string, std::string>& values) {
    for (const auto& v : values) {
        for (size_t at; (at = s.find(v.first)) != std::string::npos;) {
            s.replace(at, v.first.size(), v.second);
        }
    }
    return s;
}

// The results of one run of every case in a fresh slot: case name -> "ok"
// or "denied: ...".
std::map<std::string, std::string> run_cases(bool sandboxed, std::string* log) {
    zt::Slot slot;
    zt::TempDir outside("zelta-outside");
    VarTmpDir var_tmp;
    Listener listener;
    // Non-fatal checks are used throughout this function because the fatal ASSERT macros only work
    // in functions returning void.
    EXPECT_FALSE(var_tmp.dir.empty());
    EXPECT_GT(listener.port, 0);
    std::string secret = var_tmp.dir + "/secret.txt";
    zt::write_file(secret, "the volunteer's own\n");
    zt::write_file(outside.path("file"), "outside\n");
    // The target sits directly in /tmp. Removing it before the run gives the write probe a fresh
    // start, and removing it afterwards clears up what the unconfined run creates.
    std::string tmp_target = "/tmp/zelta-sandbox-probe-" + std::to_string(getpid()) + ".txt";
    unlink(tmp_target.c_str());
    // The link itself is inside the slot while its target is outside, so this case shows that
    // access depends on the file reached, not on where the link lies.
    EXPECT_EQ(0, symlink(secret.c_str(), slot.path("escape_link").c_str()));
    // The probe is copied in so that the script can start it from the slot, which the confined
    // task can use.
    EXPECT_EQ(0, zt::sh(slot.dir, "cp '" + zt::test_program("sandbox_probe") + "' ."));
    // PID is this test process, which runs outside the task's sandbox and so is a proper target
    // for signal_outside.
    std::map<std::string, std::string> values{{"SECRET", secret},
                                              {"OUTSIDE", outside.dir},
                                              {"PORT", std::to_string(listener.port)},
                                              {"PID", std::to_string(getpid())},
                                              {"TMP", tmp_target}};
    std::string script;
    for (const std::vector<HostileCase>* table : {&kHostile, &kAllowed}) {
        for (const HostileCase& c : *table) {
            // Each case yields one line, such as "read_var_tmp denied: Permission denied". The
            // probe runs inside a command substitution, so its own exit status is dropped and the
            // script ends with that of the last echo; a refused probe therefore does not fail the
            // job.
            script += "echo \"" + std::string(c.name) + " $(./sandbox_probe " +
                      filled(c.probe, values) + ")\"\n";
        }
    }
    slot.write_script("hostile.sh", script);
    slot.write("job.xml",
               zt::job_xml(zt::task_xml("<application>hostile.sh</application>\n"
                                        "<stdout_filename>results.txt</stdout_filename>" +
                                        std::string(sandboxed ? "\n<sandbox/>" : ""))));
    zt::WrapperRun w = zt::run_wrapper_in(slot);
    EXPECT_TRUE(w.run.exited && w.run.exit_code == 0) << w.err;
    EXPECT_TRUE(slot.exists("zelta_finish_called")) << w.err;
    unlink(tmp_target.c_str());
    if (log) *log = w.err;
    std::map<std::string, std::string> out;
    std::string text = slot.read("results.txt");
    // Splits the results into lines and each line at its first space, so the value may contain
    // further spaces. A last line without a newline is still taken, and a line with no space is
    // ignored.
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(at, eol - at);
        size_t space = line.find(' ');
        if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
        at = eol + 1;
    }
    return out;
}

TEST(Sandbox, HostileTaskIsRefusedAndTheJobCompletes) {
    if (sandbox_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    std::string log;
    std::map<std::string, std::string> confined = run_cases(true, &log);
    for (const HostileCase& c : kHostile) {
        if (sandbox_abi() < c.abi) continue;
        // rfind with position 0 only matches at the start, so this tests for a prefix. A case that
        // left no result reads as an empty string and fails here too.
        EXPECT_EQ(0u, confined[c.name].rfind("denied: ", 0)) << c.name << ": " << confined[c.name];
    }
    for (const HostileCase& c : kAllowed) EXPECT_EQ("ok", confined[c.name]) << c.name;
    EXPECT_NE(std::string::npos, log.find("sandbox: Landlock ABI ")) << log;

    // The second run reuses log, replacing the confined run's text, so the final check sees only
    // the unconfined output.
    std::map<std::string, std::string> free_run = run_cases(false, &log);
    for (const std::vector<HostileCase>* table : {&kHostile, &kAllowed}) {
        for (const HostileCase& c : *table) EXPECT_EQ("ok", free_run[c.name]) << c.name;
    }
    EXPECT_EQ(std::string::npos, log.find("sandbox:")) << "without <sandbox/> nothing changes";
}

// TMPDIR is the slot's private directory, whether the environment is the
// wrapper's or <setenv>'s (whose own TMPDIR it replaces); unconfined tasks
// keep the environment they had.
TEST(Sandbox, TmpdirIsInTheSlot) {
    if (sandbox_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    // The first pass has no setenv element and the second sets TMPDIR to /tmp, yet both must give
    // the same directory.
    for (const char* env : {"", "<setenv>A=1</setenv>\n<setenv>TMPDIR=/tmp</setenv>\n"}) {
        zt::Slot slot;
        // Recording the value alone would not show that the directory exists, so the script also
        // creates a file there.
        slot.write_script("task.sh",
                          "echo \"$TMPDIR\" > tmpdir.txt\n"
                          "echo x > \"$TMPDIR/made_here\"\n");
        slot.write("job.xml",
                   zt::job_xml(zt::task_xml(
                       std::string("<application>task.sh</application>\n<sandbox/>\n") + env)));
        zt::WrapperRun w = zt::run_wrapper_in(slot);
        ASSERT_TRUE(w.run.exited && w.run.exit_code == 0) << env << w.err;
        EXPECT_EQ(slot.dir + "/zelta_tmp\n", slot.read("tmpdir.txt")) << env;
        EXPECT_TRUE(slot.exists("zelta_tmp/made_here")) << env << w.err;
    }
}

// Paths that cannot be granted: refused or named in the run log, and the
// task still runs (confined).
TEST(Sandbox, PathsThatCannotBeGrantedAreNamed) {
    if (sandbox_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    zt::Slot slot;
    slot.write_script("task.sh", "echo ran > ran.txt\n");
    // The entry /usr/.. is a different spelling of the root directory, so it checks that the
    // refusal is not limited to the literal "/".
    slot.write("job.xml", zt::job_xml(zt::task_xml("<application>task.sh</application>\n"
                                                   "<sandbox/>\n"
                                                   "<sandbox_read>data/in</sandbox_read>\n"
                                                   "<sandbox_read>/</sandbox_read>\n"
                                                   "<sandbox_read>/usr/..</sandbox_read>\n"
                                                   "<sandbox_read>/no/such/zelta</sandbox_read>\n"
                                                   "<sandbox_read>/usr/share</sandbox_read>")));
    zt::WrapperRun w = zt::run_wrapper_in(slot);
    ASSERT_TRUE(w.run.exited && w.run.exit_code == 0) << w.err;
    EXPECT_EQ("ran\n", slot.read("ran.txt"));
    for (const char* want :
         {"<sandbox_read> data/in refused: not an absolute path",
          "<sandbox_read> / refused: the whole", "<sandbox_read> /usr/.. refused: the whole",
          "sandbox: <sandbox_read> /no/such/zelta not granted: No such file or directory"}) {
        EXPECT_NE(std::string::npos, w.err.find(want)) << want << "\n" << w.err;
    }
    // The one valid path must not be mentioned, as only entries that were not granted are logged.
    EXPECT_EQ(std::string::npos, w.err.find("/usr/share")) << w.err;
}

// <sandbox_read> and <sandbox_network/> open what they name and nothing else.
TEST(Sandbox, ExtraReadAndNetworkOpenWhatTheyName) {
    // Below ABI 4 Landlock has no TCP rules, so a successful connect would say nothing about the
    // network element.
    if (sandbox_abi() < 4) GTEST_SKIP() << "Landlock ABI 4 (TCP) needed";
    VarTmpDir data;
    ASSERT_FALSE(data.dir.empty());
    zt::write_file(data.dir + "/input.txt", "data\n");
    Listener listener;
    zt::Slot slot;
    ASSERT_EQ(0, zt::sh(slot.dir, "cp '" + zt::test_program("sandbox_probe") + "' ."));
    // Reads and writes in the same directory, then connects to the listener. The middle probe must
    // fail, which shows that the extra path is granted for reading only.
    slot.write_script("task.sh", "./sandbox_probe read " + data.dir +
                                     "/input.txt\n./sandbox_probe write " + data.dir +
                                     "/output.txt\n./sandbox_probe connect " +
                                     std::to_string(listener.port) + "\n");
    slot.write("job.xml",
               zt::job_xml(zt::task_xml("<application>task.sh</application>\n<sandbox/>\n"
                                        "<stdout_filename>out.txt</stdout_filename>\n"
                                        "<sandbox_network/>\n<sandbox_read>" +
                                        data.dir + "</sandbox_read>")));
    zt::WrapperRun w = zt::run_wrapper_in(slot);
    ASSERT_TRUE(w.run.exited && w.run.exit_code == 0) << w.err;
    std::string out = slot.read("out.txt");
    EXPECT_EQ(0u, out.find("ok\ndenied: Permission denied\nok\n")) << out;
}

// The wrapper is outside the task's domain: suspend, resume, quit and abort
// reach a sandboxed task and everything it started.
class SandboxControl : public testing::TestWithParam<const char*> {};

// Each request is sent only after the previous one has visibly taken effect on all three
// processes, so a later state cannot be credited to the wrong request.
TEST_P(SandboxControl, WrapperStillControlsTheTask) {
    if (sandbox_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    zt::Slot slot;
    // Records the shell and its two background sleeps. The list is written under another name and
    // then renamed, so once pids exists it is complete. The final wait keeps the shell alive while
    // the sleeps run.
    slot.write_script("task.sh",
                      "sleep 60 &\na=$!\nsleep 60 &\necho $$ $a $! > pids.tmp\n"
                      "mv pids.tmp pids\nwait\n");
    slot.write("job.xml", zt::job_xml(zt::task_xml(
                              "<application>task.sh</application>\n<sandbox/>\n<multi_process/>")));
    pid_t sim = zt::spawn_sim(slot, {"--timeout", "60"});
    ASSERT_TRUE(zt::wait_for([&] { return slot.exists("pids"); }, 10)) << slot.read("stderr.txt");
    std::vector<pid_t> pids;
    std::string text = slot.read("pids");
    // strtol skips the spaces between numbers. At the trailing newline it finds no digits and
    // leaves end at p, which ends the loop; "101 102 103\n" gives three ids.
    for (char* p = &text[0]; *p;) {
        char* end;
        long v = strtol(p, &end, 10);
        if (end == p) break;
        pids.push_back((pid_t)v);
        p = end;
    }
    ASSERT_EQ(3u, pids.size()) << text;
    // Stopped: in state T under the walk, in a frozen cgroup under the cgroup.
    auto all_stopped = [&](bool stopped) {
        for (pid_t p : pids) {
            if (zt::process_stopped(p) != stopped) return false;
        }
        return true;
    };
    zt::SlotControl control;
    ASSERT_TRUE(control.send(slot, "<suspend/>"));
    EXPECT_TRUE(zt::wait_for([&] { return all_stopped(true); }, 5));
    ASSERT_TRUE(control.send(slot, "<resume/>"));
    EXPECT_TRUE(zt::wait_for([&] { return all_stopped(false); }, 5));
    ASSERT_TRUE(control.send(slot, GetParam()));
    // The sleeps would last 60 seconds by themselves, so their disappearance within 5 shows that
    // the request reached the children as well as the shell.
    EXPECT_TRUE(zt::wait_for(
        [&] {
            for (pid_t p : pids) {
                if (!zt::process_gone(p)) return false;
            }
            return true;
        },
        5));
    zt::RunResult r = zt::wait_child(sim, 30);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << slot.read("stderr.txt");
}

INSTANTIATE_TEST_SUITE_P(Requests, SandboxControl, testing::Values("<quit/>", "<abort/>"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             // Test names may not contain angle brackets, so the letter after "<"
                             // selects a plain name: 'q' gives Quit, and the other request gives
                             // Abort.
                             return std::string(i.param[1] == 'q' ? "Quit" : "Abort");
                         });

}  // namespace
