// zelta_sim: plays the zelta client's side of the protocol for one slot, so
// that a job can be run locally the way the client runs it, and so that the
// end-to-end tests can drive the wrapper.
//
// It prepares the slot (job files, init_data.xml, the 8192-byte shared-memory
// file), starts the wrapper there, posts heartbeats once a second, shows every
// status message, sends control requests from the keyboard or from timed
// options, and at the end explains the wrapper's exit status and markers.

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
#include <string>
#include <vector>

#include "runtime/app_ipc.h"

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
    "  --status-log FILE     append every status message to FILE, each after a\n"
    "                        line '# t=SECONDS', and a line '# t=SECONDS sent\n"
    "                        REQUEST' for each control request (for scripts and tests)\n"
    "  --quiet               no status display\n"
    "  --help                this text\n"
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
    bool quiet = false;
    std::vector<TimedAction> actions;
    std::vector<std::string> wrapper_args;
};

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_seconds(double s) {
    struct timespec ts;
    ts.tv_sec = (time_t)s;
    ts.tv_nsec = (long)((s - ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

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

// Runs a program without a shell and waits for it; returns its exit status.
int run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execvp(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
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
            o.checkpoint_period = atof(v.c_str());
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
            o.timeout = atof(v.c_str());
        } else if (a == "--status-log") {
            if (!value(o.status_log)) return false;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--at") {
            if (!value(v)) return false;
            size_t colon = v.find(':');
            static const char* known[] = {"suspend", "resume", "quit", "abort", "stop-heartbeat",
                                          "start-heartbeat", "die", "kill"};
            bool ok = colon != std::string::npos;
            if (ok) {
                std::string act = v.substr(colon + 1);
                ok = false;
                for (const char* k : known) ok = ok || act == k;
            }
            if (!ok) {
                fprintf(stderr, "zelta_sim: bad --at %s (want SECONDS:ACTION)\n", v.c_str());
                return false;
            }
            o.actions.push_back({atof(v.substr(0, colon).c_str()), v.substr(colon + 1), false});
        } else {
            fprintf(stderr, "zelta_sim: unknown option %s (see --help)\n", a.c_str());
            return false;
        }
    }
    return true;
}

std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c; break;
        }
    }
    return out;
}

bool write_init_data(const Options& o, int client_pid) {
    std::string path = o.slot_dir + "/init_data.xml";
    FILE* f = fopen(path.c_str(), "w");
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
            xml_escape(o.project_dir).c_str(), xml_escape(o.slot_dir).c_str());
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
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

pid_t start_wrapper(const Options& o) {
    std::vector<std::string> args{o.wrapper};
    args.insert(args.end(), o.wrapper_args.begin(), o.wrapper_args.end());
    std::vector<char*> av;
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const char* dir = o.slot_dir.c_str();
    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group: a Ctrl-C at the terminal is the simulator's to handle.
        setpgid(0, 0);
        if (chdir(dir) != 0) _exit(126);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        execv(av[0], av.data());
        _exit(127);
    }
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
                bool heartbeat) {
        if (quiet) return;
        char line[256];
        if (tty) {
            const int width = 30;
            int filled = fraction < 0 ? 0 : (int)(fraction * width + 0.5);
            if (filled > width) filled = width;
            std::string bar(filled, '#');
            bar += std::string(width - filled, '.');
            snprintf(line, sizeof line, "[%s] %5.1f%%  cpu %.1f s  ckpt %.1f s  elapsed %s%s%s",
                     bar.c_str(), fraction < 0 ? 0 : fraction * 100, cpu, ckpt,
                     duration_text(elapsed).c_str(), suspended ? "  SUSPENDED" : "",
                     heartbeat ? "" : "  no heartbeat");
            printf("\r\033[K%s", line);
            live_line = true;
        } else {
            snprintf(line, sizeof line,
                     "%s status: fraction %.4f cpu %.2f s checkpoint cpu %.2f s elapsed %.1f s%s",
                     clock_text().c_str(), fraction < 0 ? 0 : fraction, cpu, ckpt, elapsed,
                     suspended ? " (suspended)" : "");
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
    FILE* f = fopen(path.c_str(), "r");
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
        printf("  the client would count this as a crash and restart the wrapper in the slot;\n"
               "  the tasks that the checkpoint file counts as completed are skipped.\n");
    } else {
        printf("wrapper exit status %d: ", status);
        switch (status) {
            case 0:
                if (finished)
                    printf("the job completed (finish marker present); the client would\n"
                           "  upload the output files and clean the slot.\n");
                else if (temp_exit)
                    printf("temporary exit; the client would start the wrapper again after\n"
                           "  the delay named in zelta_temporary_exit.\n");
                else
                    printf("the wrapper stopped on a quit, an abort or a lost client; the\n"
                           "  checkpoint file stays, and a restart in this slot goes on from it.\n");
                break;
            case 195: printf("a task failed (see \"app exit status\" in stderr.txt).\n"); break;
            case 193: printf("the wrapper crashed on a fatal signal (crash report in stderr.txt).\n"); break;
            case 1: printf("a fatal set-up error (see stderr.txt): a missing task program, a bad\n"
                           "  pattern, an archive error or an inconsistent checkpoint file.\n"); break;
            case 12: printf("the output archive had nothing to pack.\n"); break;
            case 148: printf("job.xml could not be opened.\n"); break;
            case 144: printf("job.xml is malformed.\n"); break;
            case 109: printf("no child process could be created.\n"); break;
            case 127: printf("the wrapper program could not be started.\n"); break;
            default: printf("an error (see stderr.txt in the slot).\n"); break;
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
    printf("slot: %s (diagnostics in stderr.txt)\n", slot.c_str());
    fflush(stdout);
}

volatile sig_atomic_t got_interrupt = 0;
void on_interrupt(int) { got_interrupt = 1; }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) return 2;

    if (o.wrapper.empty()) o.wrapper = self_dir() + "/wrapper";
    o.wrapper = absolute(o.wrapper);
    if (access(o.wrapper.c_str(), X_OK) != 0) {
        fprintf(stderr, "zelta_sim: wrapper program %s not found (use --wrapper)\n",
                o.wrapper.c_str());
        return 2;
    }
    if (o.slot_dir.empty()) {
        mkdir("slots", 0755);
        std::string base = o.job_dir.empty() ? "job" : o.job_dir;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        size_t slash = base.rfind('/');
        if (slash != std::string::npos) base = base.substr(slash + 1);
        std::string templ = "slots/" + base + "-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) {
            fprintf(stderr, "zelta_sim: can't create a slot under ./slots: %s\n", strerror(errno));
            return 2;
        }
        o.slot_dir = buf.data();
    } else if (mkdir(o.slot_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "zelta_sim: can't create %s: %s\n", o.slot_dir.c_str(), strerror(errno));
        return 2;
    }
    o.slot_dir = absolute(o.slot_dir);
    if (!o.job_dir.empty()) {
        o.job_dir = absolute(o.job_dir);
        if (run_quietly({"cp", "-R", "--", o.job_dir + "/.", o.slot_dir + "/"}) != 0) {
            fprintf(stderr, "zelta_sim: can't copy %s into the slot\n", o.job_dir.c_str());
            return 2;
        }
    }
    if (o.project_dir.empty()) o.project_dir = o.job_dir.empty() ? o.slot_dir : o.job_dir;

    pid_t standin = 0;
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
        if (!write_init_data(o, client_pid)) return 2;
    } else {
        unlink((o.slot_dir + "/init_data.xml").c_str());
    }
    SHM_BLOCK* shm = nullptr;
    if (o.shmem) {
        shm = create_shmem(o.slot_dir);
        if (!shm) return 2;
    } else {
        unlink((o.slot_dir + "/zelta_mmap_file").c_str());
    }
    // The client removes the markers of an earlier run before it starts an application.
    unlink((o.slot_dir + "/zelta_finish_called").c_str());
    unlink((o.slot_dir + "/zelta_temporary_exit").c_str());

    FILE* status_log = nullptr;
    if (!o.status_log.empty()) {
        status_log = fopen(o.status_log.c_str(), "a");
        if (!status_log) {
            fprintf(stderr, "zelta_sim: can't open %s: %s\n", o.status_log.c_str(),
                    strerror(errno));
            return 2;
        }
    }

    Display display;
    display.tty = isatty(1);
    display.quiet = o.quiet;
    RawTerminal term;
    term.enter();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    double start = now();
    pid_t wrapper = start_wrapper(o);
    if (wrapper < 0) {
        term.leave();
        fprintf(stderr, "zelta_sim: fork failed: %s\n", strerror(errno));
        return 2;
    }
    display.event("slot " + o.slot_dir);
    display.event("started wrapper, pid " + std::to_string(wrapper));

    bool heartbeat = o.heartbeat;
    bool suspended = false;
    double last_heartbeat = -1;
    double fraction = -1, cpu = 0, ckpt = 0;
    double last_shown = -1;
    int status = 0;
    bool signaled = false;
    int sig = 0;
    bool interrupted_once = false;
    std::deque<std::string> pending_control;

    auto request = [&](const std::string& what) {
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
        } else if (what == "stop-heartbeat") {
            heartbeat = false;
            display.event("heartbeats stopped");
        } else if (what == "start-heartbeat") {
            heartbeat = true;
            display.event("heartbeats started");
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
        } else if (what == "kill") {
            kill(wrapper, SIGKILL);
            display.event("sent SIGKILL to the wrapper");
        }
    };

    for (;;) {
        int st;
        pid_t w = waitpid(wrapper, &st, WNOHANG);
        if (w == wrapper) {
            if (WIFSIGNALED(st)) {
                signaled = true;
                sig = WTERMSIG(st);
                status = 128 + sig;
            } else {
                status = WEXITSTATUS(st);
            }
            break;
        }
        double t = now() - start;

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
                    case 's': request("suspend"); break;
                    case 'r': request("resume"); break;
                    case 'q': request("quit"); break;
                    case 'a': request("abort"); break;
                    case 'h': request(heartbeat ? "stop-heartbeat" : "start-heartbeat"); break;
                    case 'd': request("die"); break;
                    case 'k': request("kill"); break;
                    default: break;
                }
            }
        }
        if (shm) {
            if (heartbeat && (last_heartbeat < 0 || t - last_heartbeat >= 1.0)) {
                shm->heartbeat.send_msg_overwrite("<heartbeat/>");
                last_heartbeat = t;
            }
            if (!pending_control.empty() &&
                shm->control_request.send_msg(pending_control.front().c_str())) {
                if (status_log) {
                    fprintf(status_log, "# t=%.3f sent %s\n", t, pending_control.front().c_str());
                    fflush(status_log);
                }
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
                display.status(fraction, cpu, ckpt, t, suspended, heartbeat);
                last_shown = t;
            }
            // The other channels the client reads are drained so they never stay full.
            shm->control_reply.get_msg(msg);
            shm->graphics_mode_reply.get_msg(msg);
            shm->trickle_up.get_msg(msg);
        }
        if (display.tty && t - last_shown >= 1.0) {
            display.status(fraction, cpu, ckpt, t, suspended, heartbeat);
            last_shown = t;
        }
        sleep_seconds(0.1);
    }
    term.leave();
    display.clear_live();
    if (standin > 0) {
        kill(standin, SIGKILL);
        waitpid(standin, nullptr, 0);
    }
    if (status_log) fclose(status_log);
    if (!o.quiet) explain_end(o, status, signaled, sig);
    return status;
}
