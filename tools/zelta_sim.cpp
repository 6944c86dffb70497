// zelta_sim: plays the zelta client's side of the protocol for one slot, so
// that a job can be run locally the way the client runs it, and so that the
// end-to-end tests can drive the wrapper.
//
// It prepares the slot (job files, init_data.xml, the 8192-byte shared-memory
// file), starts the wrapper there, posts heartbeats once a second, shows every
// status message, sends control requests from the keyboard or from timed
// options, and at the end explains the wrapper's exit status and markers
// (and, when asked, plots the session's progress: status_plot.h). With
// --check it is the job checker instead (job_checker.h), whose trial run is
// one such session in a scratch slot.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "lib/filesys.h"
#include "lib/parse.h"
#include "lib/process_family.h"
#include "lib/procinfo.h"
#include "lib/sandbox.h"
#include "lib/spawn.h"
#include "lib/util.h"
#include "runtime/app_ipc.h"
#include "tools/batch.h"
#include "tools/job_checker.h"
#include "tools/sandbox_check.h"
#include "tools/status_plot.h"

namespace {

const char* const usage_text =
    "usage: zelta_sim [options] [-- wrapper arguments...]\n"
    "\n"
    "Runs the job wrapper in a slot directory the way the zelta client does.\n"
    "\n"
    "Slot:\n"
    "  --job DIR             copy the job directory DIR (job.xml and input files)\n"
    "                        into the slot before starting\n"
    "  --slot DIR            the slot directory (created if missing; default: a new\n"
    "                        directory under ./slots/). Run again on the same slot\n"
    "                        without --job to restart the job as the client would.\n"
    "  --wrapper PATH        the wrapper program (default: 'wrapper' beside zelta_sim)\n"
    "  --project-dir DIR     the project directory named in init_data.xml\n"
    "                        (default: the job directory, else the slot)\n"
    "  --checkpoint-period S checkpoint period in init_data.xml (default 60)\n"
    "  --client-pid MODE     client_pid in init_data.xml: 'self' (default, this\n"
    "                        process), 'none' (omitted: heartbeats alone tell the\n"
    "                        wrapper that the client lives), 'standin' (a child\n"
    "                        process that the 'die' action kills), or a number\n"
    "  --no-init-data        write no init_data.xml (standalone mode)\n"
    "  --no-shmem            create no shared-memory file (standalone mode)\n"
    "\n"
    "Control:\n"
    "  --at T:ACTION         at T seconds after the start, do ACTION; repeatable.\n"
    "                        ACTION is one of: suspend resume quit abort\n"
    "                        stop-heartbeat start-heartbeat die kill\n"
    "                        (die = stop heartbeats and end the stand-in client;\n"
    "                        kill = SIGKILL the wrapper, as a crash would)\n"
    "  --no-heartbeat        never post heartbeats\n"
    "  --timeout S           SIGKILL the wrapper after S seconds\n"
    "  --restarts N          when the wrapper ends without completing (killed,\n"
    "                        crashed, quit, client lost), start it again in the\n"
    "                        same slot, as the client would; at most N times\n"
    "  --status-log FILE     append every status message to FILE, each after a\n"
    "                        line '# t=SECONDS', and a line '# t=SECONDS sent\n"
    "                        REQUEST' for each control request (for scripts and tests)\n"
    "  --status-csv FILE     at the end, write every status message to FILE as CSV\n"
    "                        (t,run,fraction_done,cpu_time,checkpoint_cpu_time,suspended)\n"
    "  --plot FILE.svg       at the end, plot fraction done and CPU time against\n"
    "                        wall time (suspensions shaded, restarts marked)\n"
    "  --quiet               no status display\n"
    "  --help                this text\n"
    "\n"
    "Checking a job before it ships:\n"
    "  --check --job DIR     read DIR/job.xml with the wrapper's own reader and list\n"
    "                        each mistake with its element and a fix, every file\n"
    "                        the tasks read included; exit 0 when clean, 1 with\n"
    "                        findings, 2 when the job cannot be read\n"
    "  --check --run         also run the job once in a scratch slot (or --slot):\n"
    "                        list the new files each zip_output pattern would pack\n"
    "                        and the processes each task started, and name why a\n"
    "                        task failed at its start (not run when inputs lack)\n"
    "\n"
    "Many jobs at once:\n"
    "  --batch DIR           run every subdirectory of DIR that holds a job.xml as\n"
    "                        a job of its own, each in a new slot (below --slot DIR\n"
    "                        when given); the other options apply to every job;\n"
    "                        then a summary table. Exit 0 when every job completed\n"
    "  --slots K             K jobs at once (default: the cores / --nthreads)\n"
    "  --batch-csv FILE      the summary also as CSV\n"
    "\n"
    "Keys on a terminal: s suspend, r resume, q quit, a abort, h heartbeats\n"
    "on/off, d die, k kill the wrapper.\n"
    "\n"
    "The exit status is the wrapper's (128 + signal number when a signal ended it).\n";

struct TimedAction {
    double at;
    std::string action;
    bool done;
};

struct Options {
    std::string job_dir;
    std::string slot_dir;
    std::string wrapper;
    std::string project_dir;
    double checkpoint_period = 60;
    std::string client_pid_mode = "self";
    bool init_data = true;
    bool shmem = true;
    bool heartbeat = true;
    double timeout = 0;
    std::string status_log;
    std::string status_csv;
    std::string plot;
    std::string wrapper_output;  // the wrapper's standard output and error go here when set
    int restarts = 0;
    bool quiet = false;
    bool check = false;
    bool check_run = false;
    std::string batch_dir;
    int batch_slots = 0;
    std::string batch_csv;
    std::vector<std::string> session_args;  // every option but the batch's own, for its jobs
    std::vector<TimedAction> actions;
    std::vector<std::string> wrapper_args;
    std::vector<std::string> wrapper_prefix;  // the wrapper runs under this program (strace)
};

std::string absolute(const std::string& path) {
    char buf[4096];
    if (realpath(path.c_str(), buf)) return buf;
    if (!path.empty() && path[0] == '/') return path;
    if (getcwd(buf, sizeof buf)) return std::string(buf) + "/" + path;
    return path;
}

std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    char* slash = strrchr(buf, '/');
    if (slash) *slash = 0;
    return buf;
}

// The full path of an executable program found on $PATH, or "".
std::string program_on_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        std::string candidate = dirs.substr(at, colon - at) + "/" + name;
        if (colon > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = colon + 1;
    }
    return "";
}

// Runs a program found on $PATH, without a shell, and waits for it; returns
// its exit status, or -1 when it could not be run or did not exit.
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
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

const char* const ACTIONS[] = {"suspend",        "resume",          "quit", "abort",
                               "stop-heartbeat", "start-heartbeat", "die",  "kill"};

bool known_action(const std::string& a) {
    for (const char* k : ACTIONS) {
        if (a == k) return true;
    }
    return false;
}

std::string action_list() {
    std::string out;
    for (const char* k : ACTIONS) out += std::string(out.empty() ? "" : " ") + k;
    return out;
}

// A whole text that is a finite number of seconds, not negative.
bool seconds_value(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(text.c_str(), &end);
    if (*end || errno || !(v >= 0) || v > 1e9) return false;
    out = v;
    return true;
}

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        int first = i;
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "zelta_sim: %s needs a value\n", a.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            exit(0);
        } else if (a == "--") {
            for (i++; i < argc; i++) o.wrapper_args.push_back(argv[i]);
        } else if (a == "--job") {
            if (!value(o.job_dir)) return false;
        } else if (a == "--slot") {
            if (!value(o.slot_dir)) return false;
        } else if (a == "--wrapper") {
            if (!value(o.wrapper)) return false;
        } else if (a == "--project-dir") {
            if (!value(o.project_dir)) return false;
        } else if (a == "--checkpoint-period") {
            if (!value(v)) return false;
            if (!seconds_value(v, o.checkpoint_period)) {
                fprintf(stderr, "zelta_sim: bad --checkpoint-period %s (want seconds)\n",
                        v.c_str());
                return false;
            }
        } else if (a == "--client-pid") {
            if (!value(o.client_pid_mode)) return false;
            const std::string& m = o.client_pid_mode;
            if (m != "self" && m != "none" && m != "standin" &&
                strspn(m.c_str(), "0123456789") != m.size()) {
                fprintf(stderr, "zelta_sim: bad --client-pid %s\n", m.c_str());
                return false;
            }
        } else if (a == "--no-init-data") {
            o.init_data = false;
        } else if (a == "--no-shmem") {
            o.shmem = false;
        } else if (a == "--no-heartbeat") {
            o.heartbeat = false;
        } else if (a == "--timeout") {
            if (!value(v)) return false;
            if (!seconds_value(v, o.timeout)) {
                fprintf(stderr, "zelta_sim: bad --timeout %s (want seconds)\n", v.c_str());
                return false;
            }
        } else if (a == "--status-log") {
            if (!value(o.status_log)) return false;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--at") {
            if (!value(v)) return false;
            size_t colon = v.find(':');
            std::string when = v.substr(0, colon);
            std::string act = colon == std::string::npos ? "" : v.substr(colon + 1);
            double at = 0;
            if (colon == std::string::npos || !seconds_value(when, at)) {
                fprintf(stderr,
                        "zelta_sim: bad --at %s: want SECONDS:ACTION with SECONDS a number of "
                        "seconds from the start (e.g. --at 5:suspend); actions: %s\n",
                        v.c_str(), action_list().c_str());
                return false;
            }
            if (!known_action(act)) {
                fprintf(stderr, "zelta_sim: bad --at %s: unknown action \"%s\"; actions: %s\n",
                        v.c_str(), act.c_str(), action_list().c_str());
                return false;
            }
            o.actions.push_back({at, act, false});
        } else if (a == "--status-csv") {
            if (!value(o.status_csv)) return false;
        } else if (a == "--plot") {
            if (!value(o.plot)) return false;
        } else if (a == "--restarts") {
            if (!value(v)) return false;
            double n = 0;
            if (!seconds_value(v, n) || n != (int)n) {
                fprintf(stderr, "zelta_sim: bad --restarts %s (want a whole number)\n", v.c_str());
                return false;
            }
            o.restarts = (int)n;
        } else if (a == "--check") {
            o.check = true;
        } else if (a == "--run") {
            o.check_run = true;
        } else if (a == "--batch") {
            if (!value(o.batch_dir)) return false;
        } else if (a == "--batch-csv") {
            if (!value(o.batch_csv)) return false;
        } else if (a == "--slots") {
            if (!value(v)) return false;
            double n = 0;
            if (!seconds_value(v, n) || n != (int)n || n < 1) {
                fprintf(stderr, "zelta_sim: bad --slots %s (want a whole number, 1 or more)\n",
                        v.c_str());
                return false;
            }
            o.batch_slots = (int)n;
        } else {
            fprintf(stderr, "zelta_sim: unknown option %s (see --help)\n", a.c_str());
            return false;
        }
        if (a != "--batch" && a != "--batch-csv" && a != "--slots" && a != "--slot") {
            for (int k = first; k <= i && k < argc; k++) o.session_args.push_back(argv[k]);
        }
    }
    return true;
}

bool write_init_data(const Options& o, int client_pid) {
    std::string path = o.slot_dir + "/init_data.xml";
    FILE* f = fopen(path.c_str(), "we");
    if (!f) {
        fprintf(stderr, "zelta_sim: can't write %s: %s\n", path.c_str(), strerror(errno));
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
            "<wu_name>local_job</wu_name>\n"
            "<result_name>local_job_0</result_name>\n"
            "<slot>0</slot>\n",
            xml_escape(o.project_dir, false).c_str(), xml_escape(o.slot_dir, false).c_str());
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

SHM_BLOCK* create_shmem(const std::string& slot) {
    std::string path = slot + "/zelta_mmap_file";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "zelta_sim: can't create %s: %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    if (ftruncate(fd, sizeof(SHM_BLOCK)) != 0) {
        fprintf(stderr, "zelta_sim: can't size %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, sizeof(SHM_BLOCK), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        fprintf(stderr, "zelta_sim: can't map %s: %s\n", path.c_str(), strerror(errno));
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
        for (;;) pause();
    }
    return pid;
}

pid_t start_wrapper(const Options& o) {
    std::vector<std::string> args = o.wrapper_prefix;
    args.push_back(o.wrapper);
    args.insert(args.end(), o.wrapper_args.begin(), o.wrapper_args.end());
    std::vector<char*> av;
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const char* dir = o.slot_dir.c_str();
    // The streams are opened before the spawn; the child only dup2s them.
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int output = -1;
    if (!o.wrapper_output.empty()) {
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
    if (null >= 0) close(null);
    if (output >= 0) close(output);
    return pid;
}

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
    snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    return buf;
}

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
            int filled = fraction < 0 ? 0 : (int)(fraction * width + 0.5);
            if (filled > width) filled = width;
            std::string bar(filled, '#');
            bar += std::string(width - filled, '.');
            snprintf(
                line, sizeof line,
                "[%s] %5.1f%%  cpu %.1f s  cores %.1f  mem %.0f MB  ckpt %.1f s  elapsed %s%s%s",
                bar.c_str(), fraction < 0 ? 0 : fraction * 100, cpu, cores, memory_mb, ckpt,
                duration_text(elapsed).c_str(), suspended ? "  SUSPENDED" : "",
                heartbeat ? "" : "  no heartbeat");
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

struct RawTerminal {
    bool active = false;
    struct termios saved;
    void enter() {
        if (!isatty(0) || tcgetattr(0, &saved) != 0) return;
        struct termios raw = saved;
        raw.c_lflag &= ~(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active = tcsetattr(0, TCSANOW, &raw) == 0;
    }
    void leave() {
        if (active) tcsetattr(0, TCSANOW, &saved);
        active = false;
    }
};

std::string first_lines(const std::string& path, int max_lines) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return "";
    std::string out;
    char line[512];
    for (int i = 0; i < max_lines && fgets(line, sizeof line, f); i++) out += line;
    fclose(f);
    return out;
}

void explain_end(const Options& o, int status, bool signaled, int sig) {
    const std::string& slot = o.slot_dir;
    bool finished = access((slot + "/zelta_finish_called").c_str(), F_OK) == 0;
    bool temp_exit = access((slot + "/zelta_temporary_exit").c_str(), F_OK) == 0;
    bool checkpoint = access((slot + "/wrapper_checkpoint.txt").c_str(), F_OK) == 0;
    printf("\n");
    if (signaled) {
        printf("wrapper ended by signal %d (%s)\n", sig, strsignal(sig));
        printf(
            "  the client would count this as a crash and restart the wrapper in the slot;\n"
            "  the tasks that the checkpoint file counts as completed are skipped.\n");
    } else {
        printf("wrapper exit status %d: ", status);
        switch (status) {
            case 0:
                if (finished)
                    printf(
                        "the job completed (finish marker present); the client would\n"
                        "  upload the output files and clean the slot.\n");
                else if (temp_exit)
                    printf(
                        "temporary exit; the client would start the wrapper again after\n"
                        "  the delay named in zelta_temporary_exit.\n");
                else
                    printf(
                        "the wrapper stopped on a quit, an abort or a lost client; the\n"
                        "  checkpoint file stays, and a restart in this slot goes on from it.\n");
                break;
            case 195:
                printf("a task failed (see \"app exit status\" in stderr.txt).\n");
                break;
            case 193:
                printf("the wrapper crashed on a fatal signal (crash report in stderr.txt).\n");
                break;
            case 1:
                printf(
                    "a fatal set-up error (see stderr.txt): a missing task program, a bad\n"
                    "  pattern, an archive error or an inconsistent checkpoint file.\n");
                break;
            case 12:
                printf("the output archive had nothing to pack.\n");
                break;
            case 148:
                printf("job.xml could not be opened.\n");
                break;
            case 144:
                printf("job.xml is malformed.\n");
                break;
            case 109:
                printf("no child process could be created.\n");
                break;
            case 127:
                printf("the wrapper program could not be started.\n");
                break;
            default:
                printf("an error (see stderr.txt in the slot).\n");
                break;
        }
    }
    printf("markers in the slot:\n");
    printf("  zelta_finish_called     %s\n", finished ? "present" : "absent");
    if (temp_exit) {
        std::string t = first_lines(slot + "/zelta_temporary_exit", 2);
        for (char& c : t)
            if (c == '\n') c = ' ';
        printf("  zelta_temporary_exit    present: %s\n", t.c_str());
    } else {
        printf("  zelta_temporary_exit    absent\n");
    }
    printf("  zelta_lockfile          %s\n",
           access((slot + "/zelta_lockfile").c_str(), F_OK) == 0 ? "present" : "absent");
    if (checkpoint) {
        std::string c = first_lines(slot + "/wrapper_checkpoint.txt", 1);
        if (!c.empty() && c.back() == '\n') c.pop_back();
        printf("  wrapper_checkpoint.txt  present: %s\n", c.c_str());
    } else {
        printf("  wrapper_checkpoint.txt  absent\n");
    }
    if (access((slot + "/stderr.txt").c_str(), F_OK) == 0) {
        printf("slot: %s (diagnostics in stderr.txt)\n", slot.c_str());
    } else {
        // Before the runtime starts, the wrapper writes to the standard error
        // it was started with: this program's.
        printf(
            "slot: %s (no stderr.txt: the wrapper stopped before it opened it; its messages\n"
            "  are the lines it wrote to zelta_sim's standard error, above)\n",
            slot.c_str());
    }
    fflush(stdout);
}

volatile sig_atomic_t got_interrupt = 0;
void on_interrupt(int) { got_interrupt = 1; }

// Callbacks of a session, for the job checker's trial run.
struct SessionHooks {
    std::function<void()> before_start;   // the slot is ready, the wrapper not started
    std::function<void(pid_t)> on_start;  // a wrapper process was started
    std::function<void()> on_tick;        // about ten times a second while it runs
};

struct SessionResult {
    int status = 0;
    bool signaled = false;
    int sig = 0;
};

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

bool slot_has(const Options& o, const char* name) {
    return access((o.slot_dir + "/" + name).c_str(), F_OK) == 0;
}

// Prepares the slot: its directory and the job's files. Returns false (after
// a message) when the session cannot start.
bool prepare_slot(Options& o) {
    if (o.wrapper.empty()) o.wrapper = self_dir() + "/wrapper";
    o.wrapper = absolute(o.wrapper);
    if (access(o.wrapper.c_str(), X_OK) != 0) {
        fprintf(stderr, "zelta_sim: wrapper program %s not found (use --wrapper)\n",
                o.wrapper.c_str());
        return false;
    }
    if (o.job_dir.empty()) {
        struct stat st;
        bool has_job = !o.slot_dir.empty() && lstat((o.slot_dir + "/job.xml").c_str(), &st) == 0;
        if (!has_job) {
            if (o.slot_dir.empty()) {
                fprintf(stderr,
                        "zelta_sim: no job: give --job DIR (a directory holding job.xml)\n");
            } else {
                fprintf(stderr,
                        "zelta_sim: the slot %s holds no job.xml and no --job was given: add\n"
                        "  --job DIR to copy a job into it (only the slot of an earlier run is\n"
                        "  restarted without --job)\n",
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
            fprintf(stderr, "zelta_sim: can't create a slot under ./slots: %s\n", strerror(errno));
            return false;
        }
        o.slot_dir = buf.data();
    } else if (mkdir(o.slot_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "zelta_sim: can't create %s: %s\n", o.slot_dir.c_str(), strerror(errno));
        return false;
    }
    o.slot_dir = absolute(o.slot_dir);
    if (!o.job_dir.empty()) {
        o.job_dir = absolute(o.job_dir);
        if (run_quietly({"cp", "-R", "--", o.job_dir + "/.", o.slot_dir + "/"}) != 0) {
            fprintf(stderr, "zelta_sim: can't copy %s into the slot\n", o.job_dir.c_str());
            return false;
        }
    }
    if (o.project_dir.empty()) o.project_dir = o.job_dir.empty() ? o.slot_dir : o.job_dir;
    return true;
}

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
    double start = 0;
    pid_t wrapper = -1;

    bool heartbeat = false;
    bool suspended = false;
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
    for (auto it = history.points.rbegin(); it != history.points.rend(); ++it) {
        if (it->run != p.run) break;
        if (t - it->t >= 2.5) {
            p.cores = std::max(0.0, (p.cpu - it->cpu) / (t - it->t));
            return;
        }
    }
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
        status_log = fopen(o.status_log.c_str(), "ae");
        if (!status_log) {
            fprintf(stderr, "zelta_sim: can't open %s: %s\n", o.status_log.c_str(),
                    strerror(errno));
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
    start = dtime();
    wrapper = start_wrapper(o);
    if (wrapper < 0) {
        term.leave();
        fprintf(stderr, "zelta_sim: fork failed: %s\n", strerror(errno));
        return false;
    }
    if (hooks.on_start) hooks.on_start(wrapper);
    display.event("slot " + o.slot_dir);
    display.event("started wrapper, pid " + std::to_string(wrapper));
    return true;
}

// One request, from the keyboard, a timed option, an interrupt or the timeout.
void Session::request(const std::string& what) {
    double t = dtime() - start;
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
    double t = dtime() - start;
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
        got_interrupt = 0;
        if (!interrupted_once) {
            interrupted_once = true;
            request("quit");
            display.event("interrupted: asked the wrapper to quit (again to kill it)");
        } else {
            request("kill");
        }
    }
    if (o.timeout > 0 && t > o.timeout) {
        display.event("timeout");
        request("kill");
    }
    for (auto& a : o.actions) {
        if (!a.done && t >= a.at) {
            a.done = true;
            request(a.action);
        }
    }
    if (term.active) {
        char c;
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
        shm->heartbeat.send_msg_overwrite("<heartbeat/>");
        last_heartbeat = t;
    }
    if (!pending_control.empty() &&
        shm->control_request.send_msg(pending_control.front().c_str())) {
        const std::string& sent = pending_control.front();
        if (status_log) {
            fprintf(status_log, "# t=%.3f sent %s\n", t, sent.c_str());
            fflush(status_log);
        }
        if (sent == "<suspend/>") history.suspend(t);
        if (sent == "<resume/>") history.resume(t);
        pending_control.pop_front();
    }
    char msg[1024];
    if (shm->app_status.get_msg(msg)) {
        if (status_log) {
            fprintf(status_log, "# t=%.3f\n%s", t, msg);
            fflush(status_log);
        }
        double v = number_after(msg, "<current_cpu_time>");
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
        usage_now(t, p);
        history.points.push_back(p);
        display.status(fraction, cpu, ckpt, t, suspended, heartbeat, p.cores, p.memory_mb);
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
    history.finish(dtime() - start);
    term.leave();
    display.clear_live();
    if (standin > 0) {
        kill(standin, SIGKILL);
        waitpid(standin, nullptr, 0);
    }
    if (status_log) fclose(status_log);
    if (shm) munmap(shm, sizeof(SHM_BLOCK));
}

// Runs the wrapper in the prepared slot, as the client does, until it ends
// (and again for each restart that --restarts allows). Returns false when
// the session could not start at all.
bool run_session(Options& o, StatusHistory& history, SessionHooks& hooks, SessionResult& result) {
    Session s(o, history, hooks, result);
    if (!s.prepare() || !s.start_first()) return false;
    for (;;) {
        int st;
        if (waitpid(s.wrapper, &st, WNOHANG) == s.wrapper) {
            if (s.wrapper_ended(st)) break;
            continue;
        }
        double t = dtime() - s.start;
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

std::string read_text_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    fclose(f);
    return out;
}

std::vector<std::string> slot_names(const std::string& dir) {
    std::vector<std::string> names;
    DirHandle d = dir_open(dir.c_str());
    if (!d) return names;
    char name[256];
    while (dir_scan(name, d, sizeof name) == 0) names.push_back(name);
    dir_close(d);
    return names;
}

bool write_text_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "we");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// A scratch directory under $TMPDIR (or /tmp) named prefix-XXXXXX; "" when
// none can be made.
std::string scratch_dir(const char* prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// One more trial run of the job in a scratch slot, with or without its
// sandbox elements and under prefix (a tracer) when given; true when the job
// completed. The slot is removed afterwards.
bool sandbox_variant_completes(const Options& o, bool sandboxed,
                               const std::vector<std::string>& prefix) {
    Options v = o;
    v.slot_dir = scratch_dir("zelta-check-variant");
    if (v.slot_dir.empty()) return false;
    v.wrapper_output = "/dev/null";
    v.wrapper_prefix = prefix;
    bool completed = false;
    if (prepare_slot(v)) {
        std::string job = v.slot_dir + "/job.xml";
        if (!sandboxed) write_text_file(job, without_sandbox_elements(read_text_file(job)));
        StatusHistory history;
        SessionHooks hooks;
        SessionResult result;
        completed = run_session(v, history, hooks, result) && !result.signaled &&
                    result.status == 0 && slot_has(v, "zelta_finish_called");
    }
    run_quietly({"rm", "-rf", "--", v.slot_dir});
    return completed;
}

// A sandboxed job that did not complete runs once more without the sandbox.
// When it then completes, the sandbox refused something the job needs: what,
// strace tells when it is installed (a third run, sandboxed, traced),
// otherwise the tasks' own messages in the first run's slot.
void check_sandbox_refusals(const Options& o, const TrialRun& trial, JobCheck& check) {
    if (trial.completed || !job_uses_sandbox(check)) return;
    printf("trial run again without <sandbox/>\n");
    fflush(stdout);
    if (!sandbox_variant_completes(o, false, {})) return;
    std::vector<std::string> refused;
    std::string trace_dir = scratch_dir("zelta-check-strace");
    std::string strace = program_on_path("strace");
    if (!trace_dir.empty() && !strace.empty()) {
        printf("trial run again with <sandbox/> under strace\n");
        fflush(stdout);
        std::string trace = trace_dir + "/trace";
        sandbox_variant_completes(o, true,
                                  {strace, "-f", "-qq", "-Z", "-o", trace, "-e",
                                   "trace=%file,connect,bind,kill,tkill,tgkill"});
        refused = refusals_in_strace(read_text_file(trace));
    }
    if (!trace_dir.empty()) run_quietly({"rm", "-rf", "--", trace_dir});
    if (refused.empty()) {
        std::string messages = trial.output;
        for (const std::string& name : slot_names(trial.slot_dir)) {
            std::string path = trial.slot_dir + "/" + name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
                messages += read_text_file(path);
            }
        }
        refused = refusals_in_messages(messages);
    }
    check.findings.push_back(sandbox_refusal_finding(refused));
}

// --check [--run]: the job checker, and its trial run in a scratch slot.
int run_check(Options& o) {
    if (o.job_dir.empty()) {
        fprintf(stderr, "zelta_sim: --check needs --job DIR (the job directory to check)\n");
        return 2;
    }
    JobCheck check;
    check_job(o.job_dir, o.project_dir, o.wrapper_args, check);
    if (job_uses_sandbox(check)) printf("%s", sandbox_kernel_line().c_str());
    if (!o.check_run || !check.readable) {
        print_findings(check, stdout);
        return check_status(check);
    }
    if (check.inputs_missing) {
        // The run would fail at the first start that lacks its file.
        print_findings(check, stdout);
        printf("trial run not started: the job lacks files it reads (above)\n");
        return check_status(check);
    }
    bool scratch = o.slot_dir.empty();
    const char* tmp = getenv("TMPDIR");
    if (scratch) {
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelta-check-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) {
            fprintf(stderr, "zelta_sim: can't create a scratch slot: %s\n", strerror(errno));
            return 2;
        }
        o.slot_dir = buf.data();
    }
    if (o.project_dir.empty()) o.project_dir = check.project_dir;
    if (o.timeout <= 0) o.timeout = 600;
    o.quiet = true;
    if (!prepare_slot(o)) return 2;
    // The wrapper's own output (and that of tasks without stream files) is
    // kept out of the report and out of the slot, whose new files are checked.
    std::string output_templ =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/zelta-check-output-XXXXXX";
    std::vector<char> output_name(output_templ.begin(), output_templ.end());
    output_name.push_back(0);
    int output_fd = mkstemp(output_name.data());
    if (output_fd >= 0) {
        close(output_fd);
        o.wrapper_output = output_name.data();
    }
    printf("trial run in %s (at most %.0f s)\n", o.slot_dir.c_str(), o.timeout);
    fflush(stdout);

    TrialRun trial;
    trial.slot_dir = o.slot_dir;
    std::vector<SeenProcess> seen;
    ProcessWatcher watcher;
    watcher.check = &check;
    watcher.seen = &seen;
    double last_sample = 0;
    SessionHooks hooks;
    hooks.before_start = [&] { trial.names_before = slot_names(o.slot_dir); };
    hooks.on_start = [&](pid_t pid) { watcher.wrapper_pid = pid; };
    hooks.on_tick = [&] {
        if (dtime() - last_sample >= 0.2) {
            watcher.sample();
            last_sample = dtime();
        }
    };
    StatusHistory history;
    SessionResult result;
    if (!run_session(o, history, hooks, result)) return 2;
    trial.processes = seen;
    trial.exit_status = result.status;
    trial.completed = !result.signaled && result.status == 0 && slot_has(o, "zelta_finish_called");
    if (!o.wrapper_output.empty()) {
        trial.output = read_text_file(o.wrapper_output);
        unlink(o.wrapper_output.c_str());
    }
    int status = check_trial_run(trial, check, stdout);
    check_sandbox_refusals(o, trial, check);
    status = check_status(check);
    print_findings(check, stdout);
    if (scratch) {
        run_quietly({"rm", "-rf", "--", o.slot_dir});
    } else {
        printf("the trial run's slot stays: %s\n", o.slot_dir.c_str());
    }
    return status;
}

// --batch DIR: the options that name one job's files have no place in it.
int run_batch_of(const Options& o) {
    const char* single = !o.job_dir.empty()      ? "--job"
                         : !o.status_log.empty() ? "--status-log"
                         : !o.status_csv.empty() ? "--status-csv"
                         : !o.plot.empty()       ? "--plot"
                         : !o.client_pid_mode.empty() && o.client_pid_mode != "self" &&
                                 o.client_pid_mode != "none" && o.client_pid_mode != "standin"
                             ? "--client-pid N"
                             : nullptr;
    if (single) {
        fprintf(stderr,
                "zelta_sim: %s names one job's file or process; it has no place in --batch\n",
                single);
        return 2;
    }
    BatchOptions b;
    b.dir = o.batch_dir;
    b.slots = o.batch_slots;
    b.csv = o.batch_csv;
    b.slots_dir = o.slot_dir;
    b.session_args = o.session_args;
    b.wrapper_args = o.wrapper_args;
    return run_batch(b);
}

std::string plot_title(const Options& o) {
    std::string base = o.job_dir.empty() ? o.slot_dir : o.job_dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    return "zelta_sim: " + base + ", fraction done and CPU time";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) return 2;
    if (o.check_run && !o.check) {
        fprintf(stderr,
                "zelta_sim: --run belongs to --check (zelta_sim --check --run --job DIR)\n");
        return 2;
    }
    if (o.check) return run_check(o);
    if (!o.batch_dir.empty()) return run_batch_of(o);
    if (o.batch_slots > 0 || !o.batch_csv.empty()) {
        fprintf(stderr, "zelta_sim: --slots and --batch-csv belong to --batch DIR\n");
        return 2;
    }
    if (!prepare_slot(o)) return 2;
    if (!o.quiet && job_file_uses_sandbox(o.slot_dir + "/job.xml")) {
        printf("%s", sandbox_kernel_line().c_str());
    }

    StatusHistory history;
    SessionHooks hooks;
    SessionResult result;
    if (!run_session(o, history, hooks, result)) return 2;
    if (!o.status_csv.empty() && write_status_csv(o.status_csv, history) != 0) {
        fprintf(stderr, "zelta_sim: can't write %s: %s\n", o.status_csv.c_str(), strerror(errno));
    }
    if (!o.plot.empty() && write_status_svg(o.plot, history, plot_title(o)) != 0) {
        fprintf(stderr, "zelta_sim: can't write %s: %s\n", o.plot.c_str(), strerror(errno));
    }
    if (!o.quiet) explain_end(o, result.status, result.signaled, result.sig);
    return result.status;
}
