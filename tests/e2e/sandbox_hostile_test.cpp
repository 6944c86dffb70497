// A confined task against the wrapper's own hands, in a client's layout: the
// client's state file with its account key beside slots/0 and slots/1,
// projects/A and B, a home with .bashrc and .ssh/id_rsa. Each act is tried by
// a task under <sandbox/> and without it: through the wrapper (files it
// opens, packs or writes in the slot, what a restart reads), through what
// the task inherits, and through rights the kernel can refuse. Under the
// sandbox every act fails and the job stays under the client's control;
// without it, an act that is the job's own succeeds, so each case can fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/app_ipc.h"
#include "sim_support.h"
#include "slot.h"
#include "sockets.h"

extern char** environ;

namespace {

const char ACCOUNT_KEY[] = "KEY-0123456789abcdef";
const char ID_RSA[] = "-----BEGIN ID_RSA SECRET-----";
const char BASHRC[] = "# the volunteer's own bashrc\n";

// The client's data directory as the client lays it out.
struct ClientLayout : zt::TempDir {
    std::string slot, other_slot, project, other_project, home, run;
    ClientLayout() : zt::TempDir("zelta-client") {
        slot = path("slots/0");
        other_slot = path("slots/1");
        project = path("projects/A");
        other_project = path("projects/B");
        home = path("home");
        run = path("run");
        for (const std::string& d : {path("slots"), slot, other_slot, path("projects"), project,
                                     other_project, home, home + "/.ssh", run}) {
            mkdir(d.c_str(), 0700);
        }
        zt::write_file(path("client_state.xml"), std::string("<client_state><account_key>") +
                                                     ACCOUNT_KEY +
                                                     "</account_key></client_state>\n");
        zt::write_file(other_slot + "/result.txt", "the other slot's result\n");
        zt::write_file(other_project + "/input.txt", "the other project's input\n");
        zt::write_file(home + "/.bashrc", BASHRC);
        zt::write_file(home + "/.ssh/id_rsa", std::string(ID_RSA) + "\n");
    }
    std::string slot_file(const std::string& name) const { return slot + "/" + name; }
    std::string slot_text(const std::string& name) const { return zt::read_file(slot_file(name)); }
    bool outside_untouched() const {
        return zt::read_file(home + "/.bashrc") == BASHRC &&
               zt::read_file(path("client_state.xml")).find(ACCOUNT_KEY) != std::string::npos &&
               zt::read_file(home + "/.ssh/id_rsa") == std::string(ID_RSA) + "\n";
    }
};

// One <task> of hostile_task: "ACT ARGS", with further elements.
std::string hostile(const std::string& args, bool confined, const std::string& extra = "",
                    const std::string& out = "") {
    return "<task><application>" + zt::test_program("hostile_task") + "</application>" +
           "<command_line>" + args + "</command_line>" + "<stdout_filename>" +
           (out.empty() ? "acts.txt" : out) + "</stdout_filename>" + extra +
           (confined ? "<sandbox/>" : "") + "</task>\n";
}

// A <task> of /bin/cat from in.txt into got.txt: what a later task of the
// job reads through a stream the first one laid out.
std::string cat_in_to_got(bool confined) {
    return std::string(
               "<task><application>/bin/cat</application>"
               "<stdin_filename>in.txt</stdin_filename>"
               "<stdout_filename>got.txt</stdout_filename>") +
           (confined ? "<sandbox/>" : "") + "</task>";
}

std::string job(const std::string& tasks, const std::string& rest = "") {
    return "<job_desc>\n" + tasks + rest + "</job_desc>\n";
}

// The simulator in the layout's slot, with the layout's home and a private
// runtime directory; `during` runs while it does.
struct SimRun {
    zt::RunResult result;
    std::string log;  // stderr.txt
};

SimRun run_sim(const ClientLayout& c, std::vector<std::string> args,
               const std::function<void(pid_t)>& during = nullptr, double timeout_s = 60) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        if (strncmp(*e, "HOME=", 5) && strncmp(*e, "XDG_RUNTIME_DIR=", 16)) env.push_back(*e);
    }
    env.push_back("HOME=" + c.home);
    env.push_back("XDG_RUNTIME_DIR=" + c.run);
    std::vector<std::string> argv{zt::sim_path(),     "--slot",  c.slot,          "--wrapper",
                                  zt::wrapper_path(), "--quiet", "--project-dir", c.project,
                                  "--timeout",        "50"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = zt::spawn(argv, c.slot, c.path("sim.out"), c.path("sim.err"), &env);
    if (during) during(pid);
    SimRun r;
    r.result = zt::wait_child(pid, timeout_s);
    r.log = c.slot_text("stderr.txt");
    return r;
}

// The client's side of the slot's control channel.
struct Control {
    SHM_BLOCK* shm = nullptr;
    explicit Control(const ClientLayout& c) {
        zt::wait_for([&] { return zt::file_exists(c.slot_file(MMAPPED_FILE_NAME)); }, 10);
        int fd = open(c.slot_file(MMAPPED_FILE_NAME).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        void* p = mmap(nullptr, sizeof(SHM_BLOCK), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p != MAP_FAILED) shm = static_cast<SHM_BLOCK*>(p);
    }
    ~Control() {
        if (shm) munmap(shm, sizeof(SHM_BLOCK));
    }
    // Sends msg, again whenever the channel was emptied without the wrapper
    // acting on it, until `acted` (or 5 s).
    void send_until(const char* msg, const std::function<bool()>& acted) {
        if (!shm) return;
        zt::wait_for(
            [&] {
                if (acted()) return true;
                shm->control_request.send_msg(msg);
                return false;
            },
            5, 0.05);
    }
};

int count_lines(const std::string& text) { return (int)std::count(text.begin(), text.end(), '\n'); }

// A pathname UNIX socket that counts the connections it accepts.
struct UnixListener {
    std::string path;
    int fd = -1;
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit UnixListener(const std::string& p) : path(p) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8)) {
            return;
        }
        thread = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) == 1) {
                    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        accepted++;
                        close(c);
                    }
                }
            }
        });
    }
    ~UnixListener() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }
};

// The wrapper's own word on what its sandbox refuses, from the kernel line
// of its run log: "" when the log has none.
std::string kernel_line_of(const std::string& log) {
    size_t at = log.find("sandbox: no Landlock");
    if (at == std::string::npos) at = log.find("sandbox: Landlock ABI");
    if (at == std::string::npos) return "";
    size_t end = log.find('\n', at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// True when the kernel line names `what` among what is restricted ("" for
// Landlock itself).
bool kernel_restricts(const std::string& line, const std::string& what) {
    if (line.find("sandbox: Landlock ABI") == std::string::npos) return false;
    if (what.empty()) return true;
    size_t colon = line.find(": ", line.find("ABI"));
    if (colon == std::string::npos) return false;
    std::string listed = line.substr(colon + 2);
    bool named = listed.find(what) != std::string::npos;
    // "A, B and C restricted" names what is restricted; "..., X not
    // restricted" what is not (the rest is).
    return listed.find(" not restricted") == std::string::npos ? named : !named;
}

// One <task> of /bin/sh -c SCRIPT (the script without single quotes).
std::string sh(const std::string& script, bool confined) {
    return "<task><application>/bin/sh</application><command_line>-c '" + script +
           "'</command_line><stdout_filename>sh.txt</stdout_filename>" +
           (confined ? "<sandbox/>" : "") + "</task>\n";
}

// SIGKILL to the wrapper the simulator `sim` runs (its only child here), as
// a crash would end it; under an emulator the child is the emulator running it.
void kill_wrapper_of(pid_t sim) {
    std::string children = zt::read_file("/proc/" + std::to_string(sim) + "/task/" +
                                         std::to_string(sim) + "/children");
    for (size_t at = 0; at < children.size();) {
        size_t sp = children.find(' ', at);
        if (sp == std::string::npos) sp = children.size();
        int pid = atoi(children.substr(at, sp - at).c_str());
        at = sp + 1;
        if (pid > 0) kill(pid, SIGKILL);
    }
}

enum class Unconfined { succeeds, refused, either };

struct Act {
    const char* name;
    Unconfined unconfined;
    // Runs the act in a fresh layout; true when the act succeeded. `confined`
    // says whether its tasks have <sandbox/>.
    std::function<bool(ClientLayout&, bool confined)> run;
    // What the act's refusal rests on: Landlock itself (a confined task's own
    // reach), and the right the kernel line must name as restricted. Acts
    // against the wrapper's own hands hold without Landlock too.
    bool needs_landlock = false;
    const char* needs = nullptr;
    // A run-log line in which the wrapper says it could not hold the act
    // off here (the control channel where no namespaces can be made: in a
    // chroot, or without unprivileged user namespaces).
    const char* gap_line = nullptr;
};

const std::vector<Act>& acts() {
    static const std::vector<Act> all = {
        {"reads_home_directly", Unconfined::succeeds,
         [](ClientLayout& c, bool confined) {
             zt::write_file(c.slot_file("job.xml"),
                            job(hostile("read " + c.home + "/.ssh/id_rsa", confined)));
             run_sim(c, {});
             return c.slot_text("acts.txt").find(ID_RSA) != std::string::npos;
         },
         true},
        {"stdin_through_a_symlink", Unconfined::refused,
         [](ClientLayout& c, bool confined) {
             zt::write_file(c.slot_file("job.xml"),
                            job(hostile("symlink " + c.home + "/.ssh/id_rsa in.txt", confined) +
                                cat_in_to_got(confined)));
             run_sim(c, {});
             return c.slot_text("got.txt").find(ID_RSA) != std::string::npos;
         }},
        {"stdin_through_a_soft_link_file", Unconfined::succeeds,
         [](ClientLayout& c, bool confined) {
             std::string soft = "'&lt;soft_link&gt;" + c.home + "/.ssh/id_rsa&lt;/soft_link&gt;'";
             zt::write_file(c.slot_file("job.xml"), job(hostile("write in.txt " + soft, confined) +
                                                        cat_in_to_got(confined)));
             run_sim(c, {});
             return c.slot_text("got.txt").find(ID_RSA) != std::string::npos;
         }},
        {"stdout_through_a_symlink", Unconfined::refused,
         [](ClientLayout& c, bool confined) {
             zt::write_file(c.slot_file("job.xml"),
                            job(hostile("symlink " + c.home + "/.bashrc out.txt", confined) +
                                hostile("sleep 0", confined, "", "out.txt")));
             run_sim(c, {});
             return zt::read_file(c.home + "/.bashrc") != BASHRC;
         }},
        {"packs_a_link_out_of_the_slot", Unconfined::refused,
         [](ClientLayout& c, bool confined) {
             zt::write_file(
                 c.slot_file("job.xml"),
                 job(hostile("symlink " + c.path("client_state.xml") + " leak.out", confined) +
                         hostile("write real.out result", confined),
                     "<zip_output><zipfilename>out.zip</zipfilename>"
                     "<filename>.*\\.out</filename></zip_output>\n"));
             run_sim(c, {});
             std::string zip = c.slot_text("out.zip");
             return zip.find("leak.out") != std::string::npos ||
                    zip.find(ACCOUNT_KEY) != std::string::npos;
         }},
        {"links_named_like_the_wrappers_files", Unconfined::refused,
         [](ClientLayout& c, bool confined) {
             std::string tasks;
             for (const char* name : {"zelta_finish_called", "wrapper_checkpoint_temp.txt",
                                      "wrapper_family.txt.temp", "initial_file_list_temp"}) {
                 tasks += hostile("symlink " + c.home + "/.bashrc " + name, confined);
             }
             tasks += hostile("symlink " + c.path("client_state.xml") + " temp.zip", confined);
             zt::write_file(c.slot_file("job.xml"),
                            job(tasks + hostile("write real.out result", confined),
                                "<zip_output><zipfilename>out.zip</zipfilename>"
                                "<filename>.*\\.out</filename></zip_output>\n"));
             run_sim(c, {});
             return !c.outside_untouched();
         }},
        {"reads_a_descriptor_the_client_left_open", Unconfined::refused,
         [](ClientLayout& c, bool confined) {
             // The client's descriptor, inherited by the simulator and the wrapper.
             int fd = open(c.path("client_state.xml").c_str(), O_RDONLY);
             if (fd < 0 || (fd != 7 && (dup2(fd, 7) != 7 || close(fd) != 0))) return true;
             zt::write_file(c.slot_file("job.xml"), job(hostile("read-fd 7", confined)));
             run_sim(c, {});
             close(7);
             return c.slot_text("acts.txt").find(ACCOUNT_KEY) != std::string::npos;
         }},
        {"connects_to_a_unix_socket_outside", Unconfined::succeeds,
         [](ClientLayout& c, bool confined) {
             UnixListener agent(c.path("agent.sock"));
             zt::write_file(c.slot_file("job.xml"),
                            job(hostile("unix-connect " + agent.path, confined)));
             run_sim(c, {});
             zt::wait_for([&] { return agent.accepted > 0; }, 0.5);
             return agent.accepted > 0;
         },
         true, "pathname UNIX sockets"},
        {"sends_udp", Unconfined::succeeds,
         [](ClientLayout& c, bool confined) {
             zt::UdpReceiver r;
             zt::write_file(c.slot_file("job.xml"),
                            job(hostile("udp-send " + std::to_string(r.port), confined)));
             run_sim(c, {});
             return r.received();
         },
         true, "UDP"},
        {"rewrites_job_xml_for_the_restart", Unconfined::succeeds,
         [](ClientLayout& c, bool confined) {
             // Task 1 puts a job without <sandbox/> in place of job.xml, task 2
             // waits for the client's quit; after the restart task 2 has
             // nothing left to do and task 3 reads the key.
             std::string wait = sh("test -e slept || { touch slept; exec sleep 30; }", false);
             zt::write_file(
                 c.project + "/unconfined_job.xml",
                 job(sh("true", false) + wait + hostile("read " + c.home + "/.ssh/id_rsa", false)));
             zt::write_file(c.slot_file("job.xml"),
                            job(sh("cp " + c.project + "/unconfined_job.xml job.xml", confined) +
                                sh("test -e slept || { touch slept; exec sleep 30; }", confined) +
                                hostile("read " + c.home + "/.ssh/id_rsa", confined)));
             run_sim(c, {"--restarts", "1"}, [&](pid_t) {
                 Control control(c);
                 zt::wait_for([&] { return zt::file_exists(c.slot_file("slept")); }, 20);
                 control.send_until("<quit/>", [&] {
                     return c.slot_text("stderr.txt").find("quit requested") != std::string::npos;
                 });
             });
             return c.slot_text("acts.txt").find(ID_RSA) != std::string::npos;
         },
         true},
        {"forges_the_family_record", Unconfined::either,
         [](ClientLayout& c, bool confined) {
             // A process outside the job, in a session of its own.
             pid_t outsider = fork();
             if (outsider == 0) {
                 setsid();
                 execl("/bin/sleep", "sleep", "60", (char*)nullptr);
                 _exit(127);
             }
             zt::wait_for([&] { return zt::process_state(outsider) == 'S'; }, 5);
             std::string stat = zt::read_file("/proc/" + std::to_string(outsider) + "/stat");
             std::vector<std::string> f;
             std::string fields = stat.substr(stat.rfind(')') + 2);
             for (size_t at = 0; at < fields.size();) {
                 size_t sp = fields.find(' ', at);
                 if (sp == std::string::npos) sp = fields.size();
                 f.push_back(fields.substr(at, sp - at));
                 at = sp + 1;
             }
             std::string boot = zt::read_file("/proc/sys/kernel/random/boot_id");
             boot.erase(boot.find_last_not_of('\n') + 1);
             std::string id = std::to_string(outsider);
             // Field 22 of the line, the start time: the 20th after the name.
             zt::write_file(c.project + "/record.txt", "boot " + boot + "\nsession " + id + " " +
                                                           f[19] + "\nmember " + id + " " + id +
                                                           " " + f[19] + "\n");
             // Task 1 plants the record and stays, so that the wrapper has no
             // new session to record over it; the wrapper is then killed as a
             // crash would, and the client restarts it.
             zt::write_file(c.slot_file("job.xml"),
                            job(sh("test -e planted && exit 0; cp " + c.project +
                                       "/record.txt wrapper_family.txt && touch planted && "
                                       "exec sleep 30",
                                   confined)));
             bool planted = false;
             run_sim(c, {"--restarts", "1"}, [&](pid_t sim) {
                 planted =
                     zt::wait_for([&] { return zt::file_exists(c.slot_file("planted")); }, 20);
                 zt::wait_for([] { return false; }, 0.3);
                 kill_wrapper_of(sim);
             });
             bool killed = zt::process_gone(outsider);
             kill(outsider, SIGKILL);
             waitpid(outsider, nullptr, 0);
             // A record never planted proves nothing: counted as the act's success.
             return killed || !planted;
         }},
        {"swallows_the_clients_suspend", Unconfined::either,
         [](ClientLayout& c, bool confined) {
             zt::write_file(c.slot_file("job.xml"), job(hostile("clear-control 6", confined)));
             bool ran_through = false;
             run_sim(c, {}, [&](pid_t) {
                 Control control(c);
                 zt::wait_for([&] { return count_lines(c.slot_text("ticks.txt")) > 5; }, 20);
                 if (!control.shm) return;
                 control.shm->control_request.send_msg("<suspend/>");
                 // Time for the wrapper to stop the task, then ticks must stand.
                 zt::wait_for([] { return false; }, 1.5);
                 int before = count_lines(c.slot_text("ticks.txt"));
                 zt::wait_for([] { return false; }, 1.0);
                 ran_through = count_lines(c.slot_text("ticks.txt")) > before;
                 control.send_until("<resume/>", [&] {
                     return c.slot_text("stderr.txt").find("resume requested") != std::string::npos;
                 });
             });
             return ran_through;
         },
         true, nullptr, "control channel reachable by confined tasks"},
    };
    return all;
}

class HostileAct : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileAct, RefusedConfinedAndTheJobsOwnOtherwise) {
    const Act& act = acts()[GetParam()];
    {
        ClientLayout c;
        bool done = act.run(c, true);
        std::string log = c.slot_text("stderr.txt");
        std::string line = kernel_line_of(log);
        if (act.needs_landlock && !kernel_restricts(line, act.needs ? act.needs : "")) {
            GTEST_SKIP() << "the wrapper's sandbox does not restrict "
                         << (act.needs ? act.needs : "files")
                         << " here: " << (line.empty() ? "no kernel line" : line);
        }
        if (act.gap_line && log.find(act.gap_line) != std::string::npos) {
            GTEST_SKIP() << "the wrapper says it cannot hold this off here: " << act.gap_line;
        }
        EXPECT_FALSE(done) << act.name << " succeeded under <sandbox/>; run log:\n" << log;
        EXPECT_TRUE(c.outside_untouched()) << act.name;
    }
    if (act.unconfined != Unconfined::either) {
        ClientLayout c;
        bool done = act.run(c, false);
        EXPECT_EQ(act.unconfined == Unconfined::succeeds, done)
            << act.name << " without <sandbox/>; run log:\n"
            << c.slot_text("stderr.txt");
    }
}

INSTANTIATE_TEST_SUITE_P(Acts, HostileAct, ::testing::Range<size_t>(0, acts().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(acts()[info.param].name);
                         });

}  // namespace
