#include "tools/sim_session.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "lib/diagnostics.h"
#include "lib/filesys.h"
#include "lib/parse.h"
#include "lib/process_family.h"
#include "lib/procinfo.h"
#include "lib/slot_file.h"
#include "lib/spawn.h"
#include "lib/util.h"
#include "runtime/app_ipc.h"
#include "runtime/init_data.h"

namespace {

// Finds the directory of the running program through /proc, so it does not depend on the current
// directory or on argv. When the link can't be read, the current directory stands in.
std::string self_dir() {
    char buf[4096];
    // readlink does not write a terminating zero, so one byte of the buffer is kept free for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    char* slash = strrchr(buf, '/');
    if (slash) *slash = 0;
    return buf;
}

bool write_init_data(const Options& o, int client_pid) {
    std::string path = o.slot_dir + "/init_data.xml";
    FILE* f = fopen(path.c_str(), "we");
    if (!f) {
        zelta_log_plain("zelta_sim: can't write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    fprintf(f,
            "<app_init_data>\n"
            "<major_version>7</major_version>\n"
            "<minor_version>1</minor_version>\n"
            "<release>0</release>\n"
            "<app_name>wrapper</app_name>\n"
            "<project_dir>%s</project_dir>\n"
            "<zelta_dir>%s</zelta_dir>\n"
            "<wu_name>%s</wu_name>\n"
            "<result_name>%s</result_name>\n"
            "<slot>0</slot>\n",
            xml_escape(o.project_dir, false).c_str(), xml_escape(o.slot_dir, false).c_str(),
            xml_escape(o.wu_name, false).c_str(), xml_escape(o.result_name, false).c_str());
    if (client_pid > 0) fprintf(f, "<client_pid>%d</client_pid>\n", client_pid);
    fprintf(f,
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>0</fraction_done_start>\n"
            "<fraction_done_end>1</fraction_done_end>\n"
            "<shm_key>-1</shm_key>\n"
            "</app_init_data>\n",
            o.checkpoint_period);
    return fclose(f) == 0;
}

// Eight hex digits no earlier job of this machine is likely to have had.
std::string job_token() {
    unsigned long long v = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, &v, sizeof v) != (ssize_t)sizeof v) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = (unsigned long long)ts.tv_nsec ^ ((unsigned long long)ts.tv_sec << 20) ^
            ((unsigned long long)getpid() << 40);
    }
    if (fd >= 0) close(fd);
    char buf[16];
    snprintf(buf, sizeof buf, "%08llx", v & 0xffffffffULL);
    return buf;
}

// The job's names, as a client gives them: each job its own, kept over its
// restarts (the wrapper tells a restart from a new job in a reused slot by
// them). A job copied into the slot (--job) is a new job; a slot restarted
// without --job keeps the names its init data holds from the simulator's
// earlier session. (The client keeps them in its own state, outside the
// slot; the simulator has no state of its own but the slot.)
void name_the_job(Options& o) {
    std::string text, why;
    int slot_fd = open(o.slot_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The slot's file as a task may have left it: no link followed, a bound.
    if (o.job_dir.empty() && slot_fd >= 0 &&
        slot_read_file(slot_fd, "init_data.xml", text, 1 << 22, why) == 0 && !text.empty()) {
        FILE* f = fmemopen(&text[0], text.size(), "r");
        if (f) {
            APP_INIT_DATA earlier;
            bool named;
            {
                LogCapture quiet;
                named = parse_init_data_file(f, earlier) == 0 && earlier.result_name[0];
            }
            fclose(f);
            if (named) {
                close(slot_fd);
                o.wu_name = earlier.wu_name;
                o.result_name = earlier.result_name;
                return;
            }
        }
    }
    if (slot_fd >= 0) close(slot_fd);
    std::string base = o.job_dir.empty() ? o.slot_dir : o.job_dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    std::string plain;
    for (char c : base.substr(0, 40)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        plain += ok ? c : '_';
    }
    if (plain.empty()) plain = "local_job";
    o.wu_name = plain;
    o.result_name = plain + "_" + job_token();
}

SHM_BLOCK* create_shmem(const std::string& slot) {
    // A new file, renamed over the old one: a wrapper of an earlier session
    // (its client killed, still ending) keeps the block it mapped, whole.
    // Cut short in place, its next read of the block would be a SIGBUS, and
    // it would read this session's messages.
    std::string path = slot + "/zelta_mmap_file";
    std::string temp = path + ".new";
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        zelta_log_plain("zelta_sim: can't create %s: %s", temp.c_str(), strerror(errno));
        return nullptr;
    }
    if (ftruncate(fd, sizeof(SHM_BLOCK)) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        zelta_log_plain("zelta_sim: can't make %s: %s", path.c_str(), strerror(errno));
        close(fd);
        unlink(temp.c_str());
        return nullptr;
    }
    void* p = mmap(nullptr, sizeof(SHM_BLOCK), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        zelta_log_plain("zelta_sim: can't map %s: %s", path.c_str(), strerror(errno));
        return nullptr;
    }
    memset(p, 0, sizeof(SHM_BLOCK));
    return static_cast<SHM_BLOCK*>(p);
}

// A process that stands in for the client when --client-pid standin is given:
// the wrapper watches its id, and the "die" action ends it.
pid_t start_standin() {
    pid_t pid = fork_process();
    if (pid == 0) {
        // pause returns after a handled signal, so the loop keeps the child from running on into
        // the simulator's code. It ends by SIGKILL, from the "die" action or from finish.
        for (;;) pause();
    }
    return pid;
}

pid_t start_wrapper(const Options& o) {
    // The prefix comes first: with a prefix of strace and its options, strace is the program
    // started and the wrapper is one of its arguments. The process id returned is then that of
    // strace.
    std::vector<std::string> args = o.wrapper_prefix;
    args.push_back(o.wrapper);
    args.insert(args.end(), o.wrapper_args.begin(), o.wrapper_args.end());
    std::vector<char*> av;
    // The pointers refer to the strings in args, so args must not change from here until the spawn
    // is done.
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const char* dir = o.slot_dir.c_str();
    // The streams are opened before the spawn; the child only dup2s them.
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int output = -1;
    if (!o.wrapper_output.empty()) {
        // Append mode lets the output of a restarted wrapper follow that of the run before it
        // instead of replacing it.
        output = open(o.wrapper_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    SpawnPlan plan;
    plan.path = av[0];
    plan.argv = av.data();
    plan.dir = dir;
    plan.dir_failure_status = 126;
    plan.streams[0].fd = null;
    plan.streams[1].fd = output;
    plan.streams[2].fd = output;
    // Its own process group: a Ctrl-C at the terminal is the simulator's to handle.
    plan.new_process_group = true;
    pid_t pid = -1;
    if (spawn_process(plan, pid) != 0) pid = -1;
    // The child has its own copies by now. Leaving these open would cost two descriptors at each
    // restart.
    if (null >= 0) close(null);
    if (output >= 0) close(output);
    return pid;
}

// Searches the text for the tag and reads the number behind it, without a full parse. A missing
// tag gives -1, so the callers can take a value of 0 or more as present.
double number_after(const char* text, const char* tag) {
    const char* p = strstr(text, tag);
    return p ? atof(p + strlen(tag)) : -1;
}

std::string clock_text() {
    time_t t = time(nullptr);
    char buf[32];
    strftime(buf, sizeof buf, "%H:%M:%S", localtime(&t));
    return buf;
}

std::string duration_text(double s) {
    char buf[32];
    long t = (long)s;
    // Fractions of a second are dropped: 3725.9 becomes 01:02:05. The hours are not wrapped at 24.
    snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    return buf;
}

// Writes two kinds of output to one stream: events, which stay, and a status line, which on a
// terminal is overwritten in place. live_line records that such a line is on the screen, so that
// an event can erase it before it prints.
struct Display {
    bool tty = false;
    bool quiet = false;
    bool live_line = false;

    void clear_live() {
        if (live_line) {
            fputs("\r\033[K", stdout);
            live_line = false;
        }
    }
    // An event line: always on its own line, timestamped.
    void event(const std::string& text) {
        if (quiet) return;
        clear_live();
        printf("%s %s\n", clock_text().c_str(), text.c_str());
        fflush(stdout);
    }
    void status(double fraction, double cpu, double ckpt, double elapsed, bool suspended,
                bool heartbeat, double cores, double memory_mb) {
        if (quiet) return;
        char line[256];
        if (tty) {
            const int width = 30;
            // Adding 0.5 rounds to the nearest cell: a fraction of 0.25 gives 7.5 + 0.5, so 8 of
            // the 30 cells. A negative fraction means that none has been reported yet and shows as
            // empty.
            int filled = fraction < 0 ? 0 : (int)(fraction * width + 0.5);
            // A fraction above 1 would make width - filled negative, which as a string length
            // becomes a huge number and throws.
            if (filled > width) filled = width;
            std::string bar(filled, '#');
            bar += std::string(width - filled, '.');
            snprintf(
                line, sizeof line,
                "[%s] %5.1f%%  cpu %.1f s  cores %.1f  mem %.0f MB  ckpt %.1f s  elapsed %s%s%s",
                bar.c_str(), fraction < 0 ? 0 : fraction * 100, cpu, cores, memory_mb, ckpt,
                duration_text(elapsed).c_str(), suspended ? "  SUSPENDED" : "",
                heartbeat ? "" : "  no heartbeat");
            // The line ends without a newline, so the next status or event can overwrite it.
            printf("\r\033[K%s", line);
            live_line = true;
        } else {
            snprintf(line, sizeof line,
                     "%s status: fraction %.4f cpu %.2f s cores %.2f memory %.0f MB checkpoint cpu "
                     "%.2f s elapsed %.1f s%s",
                     clock_text().c_str(), fraction < 0 ? 0 : fraction, cpu, cores, memory_mb, ckpt,
                     elapsed, suspended ? " (suspended)" : "");
            puts(line);
        }
        fflush(stdout);
    }
};

// Switches standard input to single keys without echo and back. active is true only between a
// successful enter and the next leave, so leave may be called when enter did nothing, and saved is
// then not used.
struct RawTerminal {
    bool active = false;
    struct termios saved;
    void enter() {
        if (!isatty(0) || tcgetattr(0, &saved) != 0) return;
        struct termios raw = saved;
        // ISIG stays set, so Ctrl-C still arrives as SIGINT and is not read as a character.
        raw.c_lflag &= ~(ICANON | ECHO);
        // With both values at 0 a read returns at once when no key is waiting, so reading keys
        // can't hold up the loop.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active = tcsetattr(0, TCSANOW, &raw) == 0;
    }
    void leave() {
        if (active) tcsetattr(0, TCSANOW, &saved);
        active = false;
    }
};

// The handler does no more than set this flag, since little else is allowed inside a signal
// handler. take_requests turns it into a request at the next tick.
volatile sig_atomic_t got_interrupt = 0;
void on_interrupt(int) { got_interrupt = 1; }

// Number of processes below pid (the wrapper's tasks and what they started).
int count_descendants(int pid) {
    ProcMap table;
    if (procinfo_setup(table) != 0) return -1;
    std::vector<int> todo{pid};
    int n = 0;
    while (!todo.empty()) {
        int p = todo.back();
        todo.pop_back();
        auto it = table.find(p);
        if (it == table.end()) continue;
        for (int c : it->second.children) {
            n++;
            todo.push_back(c);
        }
    }
    return n;
}

}  // namespace

bool slot_has(const Options& o, const char* name) {
    return access((o.slot_dir + "/" + name).c_str(), F_OK) == 0;
}

std::string program_on_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    // For "/usr/bin:/bin" the start moves from 0 to 9 and then to 14, past the length of 13, which
    // ends the loop.
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        std::string candidate = dirs.substr(at, colon - at) + "/" + name;
        // An empty entry, as between two colons, is skipped; it does not stand for the current
        // directory here.
        if (colon > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = colon + 1;
    }
    return "";
}

// Runs a program found on PATH and waits for it. The result is its exit status, or -1 when it was
// not found, did not start or was ended by a signal. argv must hold at least the program's name.
int run_quietly(const std::vector<std::string>& argv) {
    std::string path = program_on_path(argv[0]);
    if (path.empty()) return -1;
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    SpawnPlan plan;
    plan.path = path.c_str();
    plan.argv = av.data();
    pid_t pid = -1;
    if (spawn_process(plan, pid) != 0) return -1;
    int st = 0;
    // A signal can interrupt the wait while the child still runs; without the repeat st would be
    // read before it is set.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool prepare_slot(Options& o) {
    if (o.wrapper.empty()) o.wrapper = self_dir() + "/wrapper";
    o.wrapper = absolute_path(o.wrapper);
    if (access(o.wrapper.c_str(), X_OK) != 0) {
        zelta_log_plain("zelta_sim: wrapper program %s not found (use --wrapper)",
                        o.wrapper.c_str());
        return false;
    }
    if (o.job_dir.empty()) {
        struct stat st;
        bool has_job = !o.slot_dir.empty() && lstat((o.slot_dir + "/job.xml").c_str(), &st) == 0;
        if (!has_job) {
            if (o.slot_dir.empty()) {
                zelta_log_plain("zelta_sim: no job: give --job DIR (a directory holding job.xml)");
            } else {
                zelta_log_plain(
                    "zelta_sim: the slot %s holds no job.xml and no --job was given: add\n"
                    "  --job DIR to copy a job into it (only the slot of an earlier run is\n"
                    "  restarted without --job)",
                    o.slot_dir.c_str());
            }
            return false;
        }
    }
    if (o.slot_dir.empty()) {
        mkdir("slots", 0755);
        std::string base = o.job_dir;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        size_t slash = base.rfind('/');
        if (slash != std::string::npos) base = base.substr(slash + 1);
        std::string templ = "slots/" + base + "-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) {
            zelta_log_plain("zelta_sim: can't create a slot under ./slots: %s", strerror(errno));
            return false;
        }
        o.slot_dir = buf.data();
    } else if (mkdir(o.slot_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        zelta_log_plain("zelta_sim: can't create %s: %s", o.slot_dir.c_str(), strerror(errno));
        return false;
    }
    o.slot_dir = absolute_path(o.slot_dir);
    if (!o.job_dir.empty()) {
        o.job_dir = absolute_path(o.job_dir);
        if (run_quietly({"cp", "-R", "--", o.job_dir + "/.", o.slot_dir + "/"}) != 0) {
            zelta_log_plain("zelta_sim: can't copy %s into the slot", o.job_dir.c_str());
            return false;
        }
    }
    if (o.project_dir.empty()) o.project_dir = o.job_dir.empty() ? o.slot_dir : o.job_dir;
    name_the_job(o);
    return true;
}

namespace {

// One session: the wrapper run in the prepared slot, as the client does,
// until it ends (and again for each restart that --restarts allows), with
// what the simulator has seen of it so far.
struct Session {
    Options& o;
    StatusHistory& history;
    SessionHooks& hooks;
    SessionResult& result;

    pid_t standin = 0;
    SHM_BLOCK* shm = nullptr;
    FILE* status_log = nullptr;
    Display display;
    RawTerminal term;
    double start = 0;  // monotonic_seconds() at the first start: t counts from it
    pid_t wrapper = -1;

    bool heartbeat = false;
    bool suspended = false;
    // A negative time means that no heartbeat has been sent to this run, which makes the next one
    // due at once.
    double last_heartbeat = -1;
    double fraction = -1, cpu = 0, ckpt = 0;
    double last_shown = -1;
    bool interrupted_once = false;
    int run_number = 1;
    int restarts_left = 0;
    std::deque<std::string> pending_control;
    // The ending in progress: what was asked, when, and what was last shown.
    std::string ending;
    double ending_since = -1, ending_shown = -1;
    // The value -2 can't come from count_descendants, so the first count is shown even when it is
    // 0.
    int ending_left = -2;

    Session(Options& options, StatusHistory& h, SessionHooks& k, SessionResult& r)
        : o(options),
          history(h),
          hooks(k),
          result(r),
          heartbeat(options.heartbeat),
          restarts_left(options.restarts) {}

    bool prepare();
    bool start_first();
    void request(const std::string& what);
    bool wrapper_ended(int st);
    void take_requests(double t);
    void exchange(double t);
    void show_ending(double t);
    void usage_now(double t, StatusPoint& p);
    void finish();
};

// What the job uses as the client sees it: cores from the CPU figures of the
// status messages of the last ~3 s of this run, memory from the wrapper's
// descendants now.
void Session::usage_now(double t, StatusPoint& p) {
    p.memory_mb = wrapper > 0 ? descendants_resident_bytes(wrapper) / 1048576.0 : 0;
    // p must already hold its run and CPU time but not yet be in the history. The search goes back
    // to the newest point at least 2.5 s old: with 10 s of CPU time at t = 20 and 16 s at t = 23
    // the result is 2.0 cores.
    for (auto it = history.points.rbegin(); it != history.points.rend(); ++it) {
        // CPU times of different runs are not compared, since a restart may begin from a lower
        // figure.
        if (it->run != p.run) break;
        if (t - it->t >= 2.5) {
            p.cores = std::max(0.0, (p.cpu - it->cpu) / (t - it->t));
            return;
        }
    }
    // Too early in the run for a rate, so the last figure is carried on.
    if (!history.points.empty() && history.points.back().run == p.run) {
        p.cores = history.points.back().cores;
    }
}

// The client's side of the slot before the wrapper starts: its process id in
// the init data, the shared block, no markers of an earlier run, the status
// log. False (after a message) when the session cannot start.
bool Session::prepare() {
    int client_pid = 0;
    if (o.client_pid_mode == "self") {
        client_pid = getpid();
    } else if (o.client_pid_mode == "standin") {
        standin = start_standin();
        client_pid = standin > 0 ? standin : 0;
    } else if (o.client_pid_mode != "none") {
        client_pid = atoi(o.client_pid_mode.c_str());
    }

    if (o.init_data) {
        if (!write_init_data(o, client_pid)) return false;
    } else {
        // A file left by an earlier run in this slot would undo the option, so it is removed. The
        // shared-memory file below is treated the same way.
        unlink((o.slot_dir + "/init_data.xml").c_str());
    }
    if (o.shmem) {
        shm = create_shmem(o.slot_dir);
        if (!shm) return false;
    } else {
        unlink((o.slot_dir + "/zelta_mmap_file").c_str());
    }
    // The client removes the markers of an earlier run before it starts an application.
    unlink((o.slot_dir + "/zelta_finish_called").c_str());
    unlink((o.slot_dir + "/zelta_temporary_exit").c_str());

    if (!o.status_log.empty()) {
        // The log is opened for appending, so several sessions can write to one file.
        status_log = fopen(o.status_log.c_str(), "ae");
        if (!status_log) {
            zelta_log_plain("zelta_sim: can't open %s: %s", o.status_log.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

// The terminal, the interrupt handlers and the wrapper's first start. False
// (after a message) when the wrapper could not be started.
bool Session::start_first() {
    display.tty = isatty(1);
    display.quiet = o.quiet;
    term.enter();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (hooks.before_start) hooks.before_start();
    start = monotonic_seconds();
    wrapper = start_wrapper(o);
    if (wrapper < 0) {
        term.leave();
        zelta_log_plain("zelta_sim: fork failed: %s", strerror(errno));
        return false;
    }
    if (hooks.on_start) hooks.on_start(wrapper);
    display.event("slot " + o.slot_dir);
    display.event("started wrapper, pid " + std::to_string(wrapper));
    return true;
}

// One request, from the keyboard, a timed option, an interrupt or the timeout.
void Session::request(const std::string& what) {
    double t = monotonic_seconds() - start;
    if (what == "suspend" || what == "resume" || what == "quit" || what == "abort") {
        if (!shm) {
            display.event("no shared memory: can't send " + what);
            return;
        }
        std::string msg = "<" + what + "/>";
        // Requests wait their turn: one the application has not taken yet is never lost.
        pending_control.push_back(msg);
        if (what == "suspend") suspended = true;
        if (what == "resume") suspended = false;
        display.event("sent " + msg);
        if ((what == "quit" || what == "abort") && ending.empty()) {
            ending = what;
            ending_since = t;
        }
    } else if (what == "stop-heartbeat") {
        heartbeat = false;
        display.event("heartbeats stopped (the wrapper gives up after 30 s without one)");
        if (ending.empty()) {
            ending = "heartbeat loss";
            ending_since = t;
        }
    } else if (what == "start-heartbeat") {
        heartbeat = true;
        display.event("heartbeats started");
        if (ending == "heartbeat loss") ending.clear();
    } else if (what == "die") {
        heartbeat = false;
        if (standin > 0) {
            kill(standin, SIGKILL);
            waitpid(standin, nullptr, 0);
            standin = 0;
            display.event("client stand-in ended, heartbeats stopped");
        } else {
            display.event("heartbeats stopped (client pid is not a stand-in)");
        }
        if (ending.empty()) {
            ending = "client loss";
            ending_since = t;
        }
    } else if (what == "kill") {
        kill(wrapper, SIGKILL);
        display.event("sent SIGKILL to the wrapper");
    }
}

// The wrapper has ended with wait status st: records how, and starts it
// again when it ended unfinished and restarts are left. True when the
// session is over.
bool Session::wrapper_ended(int st) {
    double t = monotonic_seconds() - start;
    result.signaled = WIFSIGNALED(st);
    result.sig = result.signaled ? WTERMSIG(st) : 0;
    result.status = result.signaled ? 128 + result.sig : WEXITSTATUS(st);
    if (!ending.empty()) {
        char text[160];
        snprintf(text, sizeof text, "wrapper ended %.1f s after the %s (status %d)",
                 t - ending_since, ending.c_str(), result.status);
        display.event(text);
    }
    // Killed, crashed (193 is the wrapper's own crash exit), or ended
    // on a quit or a lost client: the client would start it again.
    bool unfinished = result.signaled || result.status == 193 ||
                      (result.status == 0 && !slot_has(o, "zelta_finish_called") &&
                       !slot_has(o, "zelta_temporary_exit"));
    if (restarts_left <= 0 || !unfinished || got_interrupt || interrupted_once) return true;
    restarts_left--;
    run_number++;
    history.resume(t);
    history.restarts.push_back(t);
    if (shm) memset(static_cast<void*>(shm), 0, sizeof(SHM_BLOCK));
    pending_control.clear();
    suspended = false;
    ending.clear();
    ending_left = -2;
    heartbeat = o.heartbeat;
    last_heartbeat = -1;
    wrapper = start_wrapper(o);
    if (wrapper < 0) return true;
    if (hooks.on_start) hooks.on_start(wrapper);
    display.event("restarted the wrapper in the same slot, pid " + std::to_string(wrapper));
    return false;
}

// The requests due at time t: an interrupt, the timeout, timed actions and keys.
void Session::take_requests(double t) {
    if (got_interrupt) {
        // The flag is cleared before the request is made, so an interrupt that arrives meanwhile
        // is kept for the next tick.
        got_interrupt = 0;
        if (!interrupted_once) {
            interrupted_once = true;
            request("quit");
            display.event("interrupted: asked the wrapper to quit (again to kill it)");
        } else {
            request("kill");
        }
    }
    // A timeout of 0, the default, means no limit.
    if (o.timeout > 0 && t > o.timeout) {
        display.event("timeout");
        request("kill");
    }
    for (auto& a : o.actions) {
        if (!a.done && t >= a.at) {
            // The mark is set in the caller's Options and outlasts a restart, so an action happens
            // once in a session and not once in each run.
            a.done = true;
            request(a.action);
        }
    }
    if (term.active) {
        char c;
        // Takes all the keys typed since the last tick and stops when none is waiting.
        while (read(0, &c, 1) == 1) {
            switch (c) {
                case 's':
                    request("suspend");
                    break;
                case 'r':
                    request("resume");
                    break;
                case 'q':
                    request("quit");
                    break;
                case 'a':
                    request("abort");
                    break;
                case 'h':
                    request(heartbeat ? "stop-heartbeat" : "start-heartbeat");
                    break;
                case 'd':
                    request("die");
                    break;
                case 'k':
                    request("kill");
                    break;
                default:
                    break;
            }
        }
    }
}

// The shared block at time t: a heartbeat once a second, the next control
// request, the status message, and the other channels drained.
void Session::exchange(double t) {
    if (!shm) return;
    if (heartbeat && (last_heartbeat < 0 || t - last_heartbeat >= 1.0)) {
        // Overwriting makes sure that the newest heartbeat gets through even if the wrapper has
        // not fetched the one before.
        shm->heartbeat.send_msg_overwrite("<heartbeat/>");
        last_heartbeat = t;
    }
    // At most one request goes out in a tick. When the message is not accepted, it stays at the
    // front and is tried again at the next tick, so the order is kept.
    if (!pending_control.empty() &&
        shm->control_request.send_msg(pending_control.front().c_str())) {
        const std::string& sent = pending_control.front();
        if (status_log) {
            fprintf(status_log, "# t=%.3f sent %s\n", t, sent.c_str());
            fflush(status_log);
        }
        if (sent == "<suspend/>") history.suspend(t);
        if (sent == "<resume/>") history.resume(t);
        // The removal comes last because sent refers to the front element and would dangle after
        // it.
        pending_control.pop_front();
    }
    char msg[1024];
    if (shm->app_status.get_msg(msg)) {
        if (status_log) {
            fprintf(status_log, "# t=%.3f\n%s", t, msg);
            fflush(status_log);
        }
        double v = number_after(msg, "<current_cpu_time>");
        // A value missing from the message keeps its last known figure, so a partial message does
        // not set the display back to zero.
        if (v >= 0) cpu = v;
        v = number_after(msg, "<checkpoint_cpu_time>");
        if (v >= 0) ckpt = v;
        v = number_after(msg, "<fraction_done>");
        if (v >= 0) fraction = v;
        StatusPoint p;
        p.t = t;
        p.run = run_number;
        p.fraction = fraction < 0 ? 0 : fraction;
        p.cpu = cpu;
        p.checkpoint_cpu = ckpt;
        p.suspended = suspended;
        // The point is added after this call; the search in usage_now expects to find earlier
        // points only.
        usage_now(t, p);
        history.points.push_back(p);
        display.status(fraction, cpu, ckpt, t, suspended, heartbeat, p.cores, p.memory_mb);
        // The regular redraw in run_session counts from here, so a fresh line is not drawn twice.
        last_shown = t;
    }
    // The other channels the client reads are drained so they never stay full.
    shm->control_reply.get_msg(msg);
    shm->graphics_mode_reply.get_msg(msg);
    shm->trickle_up.get_msg(msg);
}

// While the wrapper ends its job, says how far it has got once a second.
void Session::show_ending(double t) {
    if (ending.empty() || o.quiet || t - ending_shown < 1.0) return;
    int left = count_descendants(wrapper);
    // A line appears when the number has changed, so a long wait with the same tasks stays silent.
    // A failed count of -1 is ignored.
    if (left != ending_left && left >= 0) {
        char text[160];
        if (left > 0) {
            snprintf(text, sizeof text, "ending (%s): %d task process%s still running",
                     ending.c_str(), left, left == 1 ? "" : "es");
        } else {
            snprintf(text, sizeof text, "ending (%s): no task process left", ending.c_str());
        }
        display.event(text);
        ending_left = left;
    }
    ending_shown = t;
}

void Session::finish() {
    history.finish(monotonic_seconds() - start);
    term.leave();
    display.clear_live();
    if (standin > 0) {
        kill(standin, SIGKILL);
        waitpid(standin, nullptr, 0);
    }
    if (status_log) fclose(status_log);
    if (shm) munmap(shm, sizeof(SHM_BLOCK));
}

}  // namespace

bool run_session(Options& o, StatusHistory& history, SessionHooks& hooks, SessionResult& result) {
    Session s(o, history, hooks, result);
    if (!s.prepare() || !s.start_first()) return false;
    for (;;) {
        int st;
        if (waitpid(s.wrapper, &st, WNOHANG) == s.wrapper) {
            if (s.wrapper_ended(st)) break;
            continue;
        }
        double t = monotonic_seconds() - s.start;
        s.take_requests(t);
        s.exchange(t);
        s.show_ending(t);
        if (hooks.on_tick) hooks.on_tick();
        if (s.display.tty && t - s.last_shown >= 1.0) {
            const StatusPoint* last = s.history.points.empty() ? nullptr : &s.history.points.back();
            s.display.status(s.fraction, s.cpu, s.ckpt, t, s.suspended, s.heartbeat,
                             last ? last->cores : 0, last ? last->memory_mb : 0);
            s.last_shown = t;
        }
        zelta_sleep(0.1);
    }
    s.finish();
    return true;
}
