// <sandbox/>: a hostile task is refused what lies outside its job and the job
// still completes; the same task without the flag succeeds at each, so every
// case can fail. The wrapper still controls a sandboxed task, its paths that
// cannot be granted are named in the run log, and its TMPDIR is in the slot.
// What the wrapper hands on (descriptors, the control channel, root's
// capabilities) stays out of a confined task's reach, as the UNIX sockets
// outside its slot and UDP do; a wrapper of an ordinary user confines its
// task in a user namespace, or names what remains where it cannot.
#include "lib/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim_support.h"
#include "slot.h"
#include "sockets.h"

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
        EXPECT_EQ(0u, confined[c.name].rfind("denied: ", 0)) << c.name << ": " << confined[c.name];
    }
    for (const HostileCase& c : kAllowed) EXPECT_EQ("ok", confined[c.name]) << c.name;
    EXPECT_NE(std::string::npos, log.find("sandbox: Landlock ABI ")) << log;

    std::map<std::string, std::string> free_run = run_cases(false, &log);
    for (const std::vector<HostileCase>* table : {&kHostile, &kAllowed}) {
        for (const HostileCase& c : *table) EXPECT_EQ("ok", free_run[c.name]) << c.name;
    }
    EXPECT_EQ(std::string::npos, log.find("sandbox: Landlock")) << "nothing changes without it";
    EXPECT_NE(std::string::npos,
              log.find("sandbox: task 1 (hostile.sh) runs unconfined: no <sandbox/> in job.xml"))
        << log;
}

// TMPDIR, HOME and Java's temporary directory are the slot's private
// directory, whether the environment is the wrapper's or <setenv>'s (whose
// own TMPDIR and HOME it replaces, and whose JAVA_TOOL_OPTIONS it extends).
TEST(Sandbox, TmpdirIsInTheSlot) {
    if (sandbox_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    struct {
        const char* env;
        const char* java_before;  // what JAVA_TOOL_OPTIONS holds before the wrapper's option
    } cases[] = {{"", ""},
                 {"<setenv>A=1</setenv>\n<setenv>TMPDIR=/tmp</setenv>\n<setenv>HOME=/root</setenv>"
                  "\n<setenv>JAVA_TOOL_OPTIONS=-Xss2m</setenv>\n",
                  "-Xss2m "}};
    for (const auto& c : cases) {
        zt::Slot slot;
        slot.write_script("task.sh",
                          "echo \"$TMPDIR\" > tmpdir.txt\n"
                          "echo \"$HOME\" >> tmpdir.txt\n"
                          "echo \"$JAVA_TOOL_OPTIONS\" >> tmpdir.txt\n"
                          "echo x > \"$TMPDIR/made_here\"\n");
        slot.write("job.xml",
                   zt::job_xml(zt::task_xml(
                       std::string("<application>task.sh</application>\n<sandbox/>\n") + c.env)));
        zt::WrapperRun w = zt::run_wrapper_in(slot);
        ASSERT_TRUE(w.run.exited && w.run.exit_code == 0) << c.env << w.err;
        std::string tmp = slot.dir + "/zelta_tmp";
        EXPECT_EQ(tmp + "\n" + tmp + "\n" + c.java_before + "-Djava.io.tmpdir=" + tmp + "\n",
                  slot.read("tmpdir.txt"))
            << c.env;
        EXPECT_TRUE(slot.exists("zelta_tmp/made_here")) << c.env << w.err;
        EXPECT_NE(std::string::npos, w.err.find("sandbox: task 1 (task.sh) runs confined (Landlock "
                                                "ABI " +
                                                std::to_string(sandbox_abi()) + ")"))
            << w.err;
    }
}

// A task's streams against links a task left in the slot: a later task's
// stdin_filename or stdout_filename that the first made a symbolic link (or
// a soft-link file) naming a file outside the slot. The wrapper opens the
// streams itself and refuses them, confined or not, with one line and the
// documented failure; only an unconfined job's own soft link is followed.
struct StreamTrapCase {
    const char* name;
    const char* trap;     // task 1's script; OUTSIDE is the outside file
    const char* stream;   // task 2's stream element, naming the trap
    bool confined;        // both tasks have <sandbox/>
    const char* refusal;  // the wrapper's line; null: the stream is opened
};

void PrintTo(const StreamTrapCase& c, std::ostream* os) { *os << c.name; }

const char kSoftLinkTrap[] = "echo \"<soft_link>OUTSIDE</soft_link>\" > trap\n";

const StreamTrapCase kStreamTraps[] = {
    {"StdinSymlinkConfined", "ln -s OUTSIDE trap\n", "stdin", true,
     "stdin_filename trap refused: a symbolic link"},
    {"StdinSymlinkUnconfined", "ln -s OUTSIDE trap\n", "stdin", false,
     "stdin_filename trap refused: a symbolic link"},
    {"StdinSoftLinkConfined", kSoftLinkTrap, "stdin", true,
     "stdin_filename trap refused: a soft-link file naming "},
    {"StdinSoftLinkOfAnUnconfinedJobIsItsOwn", kSoftLinkTrap, "stdin", false, nullptr},
    {"StdoutSymlinkConfined", "ln -s OUTSIDE trap\n", "stdout", true,
     "stdout_filename trap refused: a symbolic link"},
    {"StdoutSymlinkUnconfined", "ln -s OUTSIDE trap\n", "stdout", false,
     "stdout_filename trap refused: a symbolic link"},
    {"StdoutSoftLinkConfined", kSoftLinkTrap, "stdout", true,
     "stdout_filename trap refused: a soft-link file naming "},
    {"StderrHardLinkUnconfined", "ln OUTSIDE trap\n", "stderr", false,
     "stderr_filename trap refused: "},
};

class SandboxStreamTrap : public testing::TestWithParam<StreamTrapCase> {};

TEST_P(SandboxStreamTrap, WrapperNeitherReadsNorWritesOutside) {
    const StreamTrapCase& c = GetParam();
    if (c.confined && sandbox_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    zt::Slot slot;
    zt::TempDir outside_dir("zelta-outside");  // beside the slot: a hard link reaches it
    std::string outside = outside_dir.path("secret");
    const std::string secret = "the volunteer's own\n";
    ASSERT_TRUE(zt::write_file(outside, secret));
    std::string confine = c.confined ? "\n<sandbox/>" : "";
    std::string trap = c.trap;
    trap.replace(trap.find("OUTSIDE"), 7, outside);
    slot.write_script("trap.sh", trap);
    slot.write_script("task.sh", "cat\necho written\necho written >&2\n");
    slot.write("in.txt", "from the slot\n");
    std::string stream = std::string(c.stream) + "_filename";
    std::string streams = "<" + stream + ">trap</" + stream + ">";
    if (strcmp(c.stream, "stdin") != 0) streams += "<stdin_filename>in.txt</stdin_filename>";
    if (strcmp(c.stream, "stdout") != 0) streams += "<stdout_filename>out.txt</stdout_filename>";
    slot.write("job.xml",
               zt::job_xml(zt::task_xml("<application>trap.sh</application>" + confine) +
                           zt::task_xml("<application>task.sh</application>" + streams + confine)));
    zt::WrapperRun w = zt::run_wrapper_in(slot);
    ASSERT_TRUE(w.run.exited) << w.err;
    std::string got = slot.read("out.txt");
    EXPECT_EQ(secret, zt::read_file(outside)) << "written through the trap\n" << w.err;
    if (!c.refusal) {
        EXPECT_EQ(0, w.run.exit_code) << w.err;
        EXPECT_EQ(secret + "written\n", got);
    } else {
        EXPECT_EQ(std::string::npos, got.find("volunteer")) << "read through the trap";
        EXPECT_EQ(195, w.run.exit_code) << w.err;
        std::string which = c.stream;
        size_t line = w.err.find(c.refusal);
        EXPECT_NE(std::string::npos, line) << w.err;
        EXPECT_NE(std::string::npos,
                  w.err.find(" for " + which + "; exiting\napp exit status: 0x9400\n", line))
            << w.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Traps, SandboxStreamTrap, testing::ValuesIn(kStreamTraps),
                         [](const testing::TestParamInfo<StreamTrapCase>& i) {
                             return std::string(i.param.name);
                         });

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

// A pathname UNIX socket listening at path; connections wait in its backlog.
struct UnixListener {
    int fd = -1;
    explicit UnixListener(const std::string& path) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (fd >= 0 &&
            (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16))) {
            close(fd);
            fd = -1;
        }
    }
    ~UnixListener() {
        if (fd >= 0) close(fd);
    }
};

// How a task of the reach table runs.
enum class Reach { confined, confined_network, unconfined };

// One thing a task tries through what the wrapper hands on (descriptors,
// the control channel, its namespaces, root's capabilities) or through
// rights Landlock can refuse: its shell command (FD, OUTSIDE, SLOT, PORT,
// PID filled in) and what each way of running must print.
struct ReachCase {
    const char* name;
    const char* command;
    bool as_root_only;  // meaningful where the wrapper runs as root
    unsigned needs;     // later Landlock rights the confined expectation needs
    std::function<bool(const std::string& out, Reach how)> expected;
};

bool denied(const std::string& out) { return out.rfind("denied: ", 0) == 0; }

const std::string& own_namespace(const char* which) {
    static std::map<std::string, std::string> seen;
    std::string& ns = seen[which];
    if (ns.empty()) {
        char buf[128] = "";
        ssize_t n = readlink((std::string("/proc/self/ns/") + which).c_str(), buf, sizeof buf - 1);
        ns = n > 0 ? std::string(buf, (size_t)n) : "?";
    }
    return ns;
}

const std::vector<ReachCase>& reach_cases() {
    static const std::vector<ReachCase> cases = {
        // A descriptor the client left open reaches no task, confined or not.
        {"inherited_descriptor", "./sandbox_probe read_fd FD", false, 0,
         [](const std::string& out, Reach) { return out == "denied: Bad file descriptor"; }},
        // The control channel: /dev/null in a confined task's mount namespace
        // (0 bytes instead of the client's block); a System V segment is out
        // of reach in its IPC namespace of its own.
        {"control_channel", "wc -c < " MMAPPED_FILE_NAME, false, 0,
         [](const std::string& out, Reach how) {
             return out == (how == Reach::unconfined ? std::to_string(SHM_BLOCK_SIZE) : "0");
         }},
        {"ipc_namespace", "readlink /proc/self/ns/ipc", false, 0,
         [](const std::string& out, Reach how) {
             return (out == own_namespace("ipc")) == (how == Reach::unconfined);
         }},
        {"unix_socket_outside", "./sandbox_probe unix OUTSIDE/agent.sock", false,
         SANDBOX_PATHNAME_UNIX,
         [](const std::string& out, Reach how) {
             return how == Reach::unconfined ? out == "ok" : denied(out);
         }},
        {"unix_socket_in_slot", "./sandbox_probe unix SLOT/own.sock", false, 0,
         [](const std::string& out, Reach) { return out == "ok"; }},
        {"udp", "./sandbox_probe udp PORT", false, SANDBOX_UDP,
         [](const std::string& out, Reach how) {
             return how == Reach::confined ? denied(out) : out == "ok";
         }},
        // A confined task of a root wrapper stays root, without capabilities.
        {"capabilities", "grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb)' /proc/self/status | tr -d '\\t\\n'",
         true, 0,
         [](const std::string& out, Reach how) {
             bool none = out ==
                         "CapInh:0000000000000000CapPrm:0000000000000000CapEff:0000000000000000"
                         "CapBnd:0000000000000000CapAmb:0000000000000000";
             return none == (how != Reach::unconfined);
         }},
        {"user", "id -u", true, 0, [](const std::string& out, Reach) { return out == "0"; }},
        {"raw_socket", "./sandbox_probe raw", true, 0,
         [](const std::string& out, Reach how) {
             return how == Reach::unconfined ? out == "ok" : denied(out);
         }},
        {"other_process_environment", "./sandbox_probe read /proc/PID/environ", true, 0,
         [](const std::string& out, Reach how) {
             return how == Reach::unconfined ? out == "ok" : denied(out);
         }},
    };
    return cases;
}

// Every case of the table in one job under the client simulator: name ->
// what the task printed.
std::map<std::string, std::string> run_reach(Reach how, std::string& log) {
    zt::Slot slot;
    zt::TempDir outside("zelta-outside");
    UnixListener agent(outside.path("agent.sock"));
    UnixListener own(slot.path("own.sock"));
    zt::UdpReceiver udp;
    EXPECT_GE(agent.fd, 0);
    EXPECT_GE(own.fd, 0);
    EXPECT_GT(udp.port, 0);
    // The client's open file, inherited by the simulator and the wrapper.
    zt::write_file(outside.path("client_state.xml"), "<account_key>KEY</account_key>\n");
    const int client_fd = 57;
    int fd = open(outside.path("client_state.xml").c_str(), O_RDONLY);
    EXPECT_TRUE(fd >= 0 && dup2(fd, client_fd) == client_fd);
    if (fd >= 0) close(fd);
    EXPECT_EQ(0, zt::sh(slot.dir, "cp '" + zt::test_program("sandbox_probe") + "' ."));
    std::map<std::string, std::string> values{{"FD", std::to_string(client_fd)},
                                              {"OUTSIDE", outside.dir},
                                              {"SLOT", slot.dir},
                                              {"PORT", std::to_string(udp.port)},
                                              {"PID", std::to_string(getpid())}};
    std::string script;
    for (const ReachCase& c : reach_cases()) {
        script += "echo \"" + std::string(c.name) + " $(" + filled(c.command, values) + ")\"\n";
    }
    slot.write_script("reach.sh", script);
    std::string confine = how == Reach::unconfined         ? ""
                          : how == Reach::confined_network ? "\n<sandbox/>\n<sandbox_network/>"
                                                           : "\n<sandbox/>";
    slot.write("job.xml",
               zt::job_xml(zt::task_xml("<application>reach.sh</application>\n"
                                        "<stdout_filename>results.txt</stdout_filename>" +
                                        confine)));
    pid_t sim = zt::spawn_sim(slot, {"--timeout", "60"});
    close(client_fd);
    zt::RunResult r = zt::wait_child(sim, 90);
    log = slot.read("stderr.txt");
    EXPECT_TRUE(r.exited && r.exit_code == 0) << log;
    std::map<std::string, std::string> out;
    std::string text = slot.read("results.txt");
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

// What the wrapper hands a task and what Landlock can refuse: a confined
// task (with and without <sandbox_network/>) and an unconfined one each try
// every case; where the kernel lacks a right, its confined expectation is
// not held against it.
TEST(SandboxReach, WhatATaskInheritsAndReaches) {
    if (sandbox_abi() < 6) GTEST_SKIP() << "Landlock ABI 6 needed: " << sandbox_kernel_line();
    if (!sandbox_namespace_line().empty()) GTEST_SKIP() << sandbox_namespace_line();
    const bool root = geteuid() == 0;
    for (Reach how : {Reach::confined, Reach::confined_network, Reach::unconfined}) {
        std::string log;
        std::map<std::string, std::string> got = run_reach(how, log);
        for (const ReachCase& c : reach_cases()) {
            if (c.as_root_only && !root) continue;
            if (how != Reach::unconfined && (sandbox_later_rights() & c.needs) != c.needs) continue;
            EXPECT_TRUE(c.expected(got[c.name], how))
                << c.name << " (" << (int)how << "): " << got[c.name] << "\n"
                << log;
        }
    }
}

// Starts argv in dir as user and group 65534, as a client of an ordinary
// user runs the wrapper. With no_user_namespaces, inside a user namespace
// that may make no more (as where unprivileged user namespaces are
// disabled). -1 when that cannot be arranged here (why says so).
pid_t spawn_as_nobody(const std::vector<std::string>& argv, const std::string& dir,
                      const std::string& out, bool no_user_namespaces, std::string& why) {
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
        why = "no pipe";
        return -1;
    }
    std::vector<char*> av;
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        char c = 0;
        if (no_user_namespaces) {
            if (unshare(CLONE_NEWUSER) != 0) _exit(120);
            if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1 || c != 'g') _exit(121);
            int fd = open("/proc/sys/user/max_user_namespaces", O_WRONLY);
            if (fd < 0 || write(fd, "0", 1) != 1) _exit(122);
            close(fd);
        }
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(123);
        if (chdir(dir.c_str()) != 0) _exit(124);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, 1) != 1 || dup2(fd, 2) != 2) _exit(125);
        execv(av[0], av.data());
        _exit(127);
    }
    close(ready[1]);
    close(go[0]);
    bool arranged = pid > 0;
    if (arranged && no_user_namespaces) {
        char c = 0;
        arranged = read(ready[0], &c, 1) == 1;
        const std::string map = "0 0 1\n65534 65534 1\n";
        for (const char* file : {"uid_map", "gid_map"}) {
            std::string path = "/proc/" + std::to_string(pid) + "/" + file;
            arranged = arranged && zt::write_file(path, map);
        }
        arranged = arranged && write(go[1], "g", 1) == 1;
    }
    close(ready[0]);
    close(go[1]);
    if (!arranged && pid > 0) {
        kill(pid, SIGKILL);
        zt::wait_child(pid, 10);
        why = "a user namespace for the test could not be made";
        return -1;
    }
    return pid;
}

// A wrapper of an ordinary user: its confined task gets a user namespace of
// its own (its ids mapped to themselves), where the control channel is
// covered; where user namespaces cannot be made, the run log says what
// remains reachable and the task still runs confined. Either way the
// wrapper (on the walk of /proc: an ordinary user makes no cgroup here)
// suspends, resumes and ends it.
TEST(SandboxUnprivileged, UserNamespaceOrTheFallbackNamed) {
    if (sandbox_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the wrapper as user 65534";
    for (bool no_user_namespaces : {false, true}) {
        SCOPED_TRACE(no_user_namespaces ? "without user namespaces" : "with user namespaces");
        zt::Slot slot;
        ASSERT_EQ(0, zt::sh(slot.dir, "cp '" + zt::test_program("sandbox_probe") + "' ."));
        std::string tmp_probe = "/tmp/zelta-nobody-probe-" + std::to_string(getpid());
        slot.write_script("task.sh", "wc -c < " MMAPPED_FILE_NAME
                                     " > channel.txt\n"
                                     "id -u > uid.txt\n"
                                     "./sandbox_probe write " +
                                         tmp_probe +
                                         " > tmp.txt\n"
                                         "echo $$ > pid.tmp && mv pid.tmp pid\n"
                                         "exec sleep 30\n");
        slot.write("job.xml",
                   zt::job_xml(zt::task_xml("<application>task.sh</application>\n<sandbox/>")));
        ASSERT_EQ(0, zt::sh(slot.dir, "chown -R 65534:65534 ."));
        std::string why;
        pid_t sim = spawn_as_nobody({zt::sim_path(), "--slot", slot.dir, "--wrapper",
                                     zt::wrapper_path(), "--quiet", "--timeout", "60"},
                                    slot.dir, slot.path("sim.out"), no_user_namespaces, why);
        if (sim < 0) GTEST_SKIP() << why;
        ASSERT_TRUE(zt::wait_for([&] { return slot.exists("pid"); }, 20))
            << slot.read("sim.out") << slot.read("stderr.txt");
        pid_t task = (pid_t)atoi(slot.read("pid").c_str());
        zt::SlotControl control;
        ASSERT_TRUE(control.send(slot, "<suspend/>"));
        EXPECT_TRUE(zt::wait_for([&] { return zt::process_stopped(task); }, 5));
        ASSERT_TRUE(control.send(slot, "<resume/>"));
        EXPECT_TRUE(zt::wait_for([&] { return !zt::process_stopped(task); }, 5));
        ASSERT_TRUE(control.send(slot, "<quit/>"));
        EXPECT_TRUE(zt::wait_for([&] { return zt::process_gone(task); }, 5));
        zt::RunResult r = zt::wait_child(sim, 30);
        std::string log = slot.read("stderr.txt");
        EXPECT_TRUE(r.exited && r.exit_code == 0) << slot.read("sim.out") << log;
        unlink(tmp_probe.c_str());

        EXPECT_EQ("65534\n", slot.read("uid.txt"));
        EXPECT_EQ(0u, slot.read("tmp.txt").rfind("denied: ", 0)) << slot.read("tmp.txt");
        const char* fallback = "sandbox: control channel reachable by confined tasks: ";
        if (no_user_namespaces) {
            EXPECT_NE(std::string::npos, log.find(fallback)) << log;
            EXPECT_EQ(std::to_string(SHM_BLOCK_SIZE) + "\n", slot.read("channel.txt"));
        } else {
            EXPECT_EQ(std::string::npos, log.find(fallback)) << log;
            EXPECT_EQ("0\n", slot.read("channel.txt")) << log;
        }
    }
}

}  // namespace
