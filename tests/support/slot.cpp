/*
 * Gives tests a scratch directory, small file helpers, and ways to start, watch and judge child
 * processes. Most runs take one path: spawn forks and executes, wait_child polls until the child
 * ends or its time is up, and run joins the two; run_wrapper_in and sh add the collecting of
 * output. Questions about a process are answered from /proc and, for frozen ones, from the cgroup
 * v2 files. Missing files read as empty text, and the process probes rely on that to recognise a
 * pid that no longer exists.
 */
#include "slot.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/cgroup.h"

namespace zt {

// ZELTA_TEST_WRAPPER names another wrapper to test with this build's tests and
// simulator: a build for another processor (run through its emulator), or a
// launcher that starts the built wrapper on a kernel with fewer features.
std::string wrapper_path() {
    const char* other = getenv("ZELTA_TEST_WRAPPER");
    return other && *other ? other : ZELTA_WRAPPER_PATH;
}

std::string sim_path() {
#ifdef ZELTA_SIM_PATH
    return ZELTA_SIM_PATH;
#else
    return std::string(ZELTA_BINARY_DIR) + "/zelta_sim";
#endif
}

std::string test_program(const std::string& name) {
    return std::string(ZELTA_TEST_PROGRAMS_DIR) + "/" + name;
}

TempDir::TempDir(const char* prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy, and the
    // final name is read back from that buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir = buf.data();
}

TempDir::~TempDir() {
    if (!getenv("ZELTA_KEEP_TEST_DIRS")) remove_tree(dir);
}

void Slot::write(const std::string& name, const std::string& text) const {
    write_file(path(name), text);
}
std::string Slot::read(const std::string& name) const { return read_file(path(name)); }
bool Slot::exists(const std::string& name) const { return file_exists(path(name)); }

void Slot::write_script(const std::string& name, const std::string& body) const {
    write_file(path(name), "#!/bin/sh\n" + body);
    chmod(path(name).c_str(), 0755);
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return bool(f);
}

// A file that can't be opened gives "", the same as an empty one; callers that must tell them
// apart need file_exists.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat doesn't follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string& path) {
    // The test is on length alone: "/tmp/" has 5 characters and is refused, "/tmp/a" has 6 and is
    // removed.
    if (path.size() < 6) return;  // refuse "/", "/tmp" and the like
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", "--", path.c_str(), (char*)nullptr);
        _exit(127);
    }
    int st;
    if (pid > 0) waitpid(pid, &st, 0);
}

// Parses the text, prints it again and compares. A line cut short may still parse, but it differs
// from the reprint: "3 12.5" becomes "3 12.500000" plus a newline, so it is rejected.
bool whole_checkpoint_line(const std::string& text) {
    int n;
    double cpu;
    if (sscanf(text.c_str(), "%d %lf", &n, &cpu) != 2) return false;
    char line[512];
    snprintf(line, sizeof(line), "%d %f\n", n, cpu);
    return text == line;
}

double now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& dir,
            const std::string& out_path, const std::string& err_path,
            const std::vector<std::string>* env) {
    // The pointer arrays borrow the callers' strings and are built before the fork, leaving the
    // child little to do before it executes the program.
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    std::vector<char*> ev;
    if (env) {
        for (auto& e : *env) ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
    }
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The directory changes first, so relative output paths and a relative program path are
    // resolved inside dir. Status 126 means chdir failed, 127 that the program could not be
    // executed.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    if (!out_path.empty()) {
        // O_APPEND keeps earlier contents and lets both streams share one file without overwriting
        // each other.
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            close(fd);
        }
    }
    if (!err_path.empty()) {
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    if (env)
        execve(av[0], av.data(), ev.data());
    else
        execv(av[0], av.data());
    _exit(127);
}

char process_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold anything, ')' included.
    size_t close = stat.rfind(')');
    // The state letter stands two places after the last ')': in "7 (a) b) S 1" that gives S. The
    // result is 0 when there is no such process.
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

bool process_stopped(pid_t pid) {
    char s = process_state(pid);
    if (s == 'T' || s == 't') return true;
    if (s == 0 || s == 'Z') return false;
    // A process frozen through its cgroup need not show T, so the group's own record is consulted
    // as well.
    std::string groups = read_file("/proc/" + std::to_string(pid) + "/cgroup");
    size_t at = groups.find("0::");
    // The cgroup v2 entry starts with "0::" at the start of a line; the search for a preceding
    // newline avoids a match inside another line, such as "10::".
    if (at != 0 && (at = groups.find("\n0::")) != std::string::npos) at++;
    if (at == std::string::npos) return false;
    size_t eol = groups.find('\n', at);
    // Skips the three characters of "0::" and stops before the newline: "0::/a/b" gives "/a/b".
    std::string path = groups.substr(at + 3, eol == std::string::npos ? eol : eol - at - 3);
    std::string mount, why;
    if (find_cgroup2_mount(mount, why) != 0) return false;
    return read_file(mount + path + "/cgroup.events").find("frozen 1") != std::string::npos;
}

int usable_cores() {
    // A mask wider than cpu_set_t (more than 1024 CPUs) needs a larger set:
    // the call fails with EINVAL until the set holds the kernel's mask.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        int got = sched_getaffinity(0, size, set);
        int n = got == 0 ? CPU_COUNT_S(size, set) : 0;
        // Saved before CPU_FREE, which might change errno.
        int error = errno;
        CPU_FREE(set);
        if (got == 0) return n > 0 ? n : 1;
        if (error != EINVAL) break;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (int)online : 1;
}

bool can_make_cgroup() {
    // The probe runs once per process and its answer is kept. Creating the directory is not
    // enough: the kill and freeze files must be writable too.
    static const bool can = [] {
        std::string own, why;
        if (find_own_cgroup(own, why) != 0) return false;
        std::string probe = own + "/zelta_probe_" + std::to_string(getpid());
        if (mkdir(probe.c_str(), 0755) != 0) return false;
        bool usable = access((probe + "/cgroup.kill").c_str(), W_OK) == 0 &&
                      access((probe + "/cgroup.freeze").c_str(), W_OK) == 0;
        rmdir(probe.c_str());
        return usable;
    }();
    return can;
}

std::string job_cgroups_of(const std::string& slot_dir) {
    std::string own, why;
    if (find_own_cgroup(own, why) != 0) return "";
    char real[4096];
    // The group's name is derived from the slot's path, so symbolic links are resolved first; if
    // that fails, the path is used as given.
    std::string slot = realpath(slot_dir.c_str(), real) ? real : slot_dir;
    std::string path = own + "/" + cgroup_name_for_slot(slot);
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? path : "";
}

bool process_gone(pid_t pid) {
    char s = process_state(pid);
    // A zombie has ended and only waits to be reaped, so it counts as gone.
    return s == 0 || s == 'Z';
}

RunResult wait_child(pid_t pid, double timeout_s) {
    RunResult r;
    double start = now();
    int st = 0;
    for (;;) {
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) break;
        // Nothing to wait for, for instance because the child was already reaped: only the elapsed
        // time is filled in.
        if (w < 0) {
            r.seconds = now() - start;
            return r;
        }
        if (now() - start > timeout_s) {
            kill(pid, SIGKILL);
            // This blocking wait reaps the killed child, so no zombie remains and st holds its
            // real end.
            waitpid(pid, &st, 0);
            r.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = now() - start;
    if (WIFEXITED(st)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(st);
    }
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    return r;
}

RunResult run(const std::vector<std::string>& argv, const std::string& dir, double timeout_s,
              const std::string& out_path, const std::string& err_path) {
    return wait_child(spawn(argv, dir, out_path, err_path), timeout_s);
}

WrapperRun run_wrapper_in(const Slot& slot, const std::vector<std::string>& args,
                          double timeout_s) {
    std::vector<std::string> argv{wrapper_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = slot.path("launch.out"), err = slot.path("launch.err");
    WrapperRun w;
    w.run = run(argv, slot.dir, timeout_s, out, err);
    w.out = read_file(out);
    w.err = read_file(err) + slot.read("stderr.txt");
    // spawn appends, so leftovers would show up in the output of the next run in this slot.
    unlink(out.c_str());
    unlink(err.c_str());
    return w;
}

bool wait_for(const std::function<bool()>& cond, double timeout_s, double step_s) {
    double deadline = now() + timeout_s;
    for (;;) {
        // Tested before the deadline, so cond runs at least once even with a timeout of 0.
        if (cond()) return true;
        if (now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(long(step_s * 1e6)));
    }
}

std::string task_xml(const std::string& body) { return "<task>\n" + body + "\n</task>\n"; }

std::string job_xml(const std::string& tasks) { return "<job_desc>\n" + tasks + "</job_desc>\n"; }

int sh(const std::string& dir, const std::string& cmd, std::string* out, double timeout_s) {
    TempDir tmp("zelta-sh");
    std::string out_path = tmp.path("out");
    RunResult r = run({"/bin/sh", "-c", cmd}, dir, timeout_s, out_path, "/dev/null");
    // Must be read before tmp is destroyed on return. The text is delivered even when the command
    // failed or timed out; -1 then stands for any end other than a normal exit.
    if (out) *out = read_file(out_path);
    return r.exited ? r.exit_code : -1;
}

}  // namespace zt
