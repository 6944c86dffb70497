// Task process control: the task's process from fork to its end.
#include "wrapper/task.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/parse.h"
#include "lib/process_family.h"
#include "lib/procinfo.h"
#include "lib/util.h"
#include "runtime/init_data.h"
#include "runtime/resolve_filename.h"
#include "runtime/zelta_api.h"

extern char** environ;

ProcessFamily job_family;

namespace {

constexpr const char PROJECT_DIR_MACRO[] = "$PROJECT_DIR";

double children_user_cpu() {
    struct rusage ru;
    if (getrusage(RUSAGE_CHILDREN, &ru) != 0) return 0;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
}

// Texts the child writes after a failed exec, one per errno value, made
// before any fork: strerror is not safe to call between fork and exec.
// The form is perror's, with the label "execv() failed: ".
const std::vector<std::string>& exec_failure_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (int e = 0; e < 256; e++) {
            t.push_back(std::string("execv() failed: : ") + strerror(e) + "\n");
        }
        return t;
    }();
    return texts;
}

// Everything the child needs, prepared in the parent: after fork the child
// holds a copy of a process with a second thread (the runtime's timer
// thread), whose locks (malloc, stdio) may be held at the moment of the
// fork. So the child only makes async-signal-safe calls on this data.
struct CHILD_PLAN {
    pid_t wrapper_pid = 0;
    sigset_t mask;  // the wrapper's own signal mask, given back to the task
    std::string path;       // argv[0]: the executable's path as resolved
    std::string exec_path;  // the same, absolute when exec_dir would change its meaning
    std::string stdout_path, stdin_path, stderr_path;
    std::string stdout_msg, stdin_msg, stderr_msg;
    std::string exec_dir, chdir_msg;
    std::vector<char> cmdline;
    std::vector<char*> argv;
    char** envp = nullptr;
    const std::vector<std::string>* exec_texts = nullptr;
};

void write_text(const std::string& s) { write_all(STDERR_FILENO, s.data(), s.size()); }

// Opens path as descriptor `target`, or ends the child with the message.
void redirect(const std::string& path, int flags, int target, const std::string& msg) {
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
        write_text(msg);
        _exit(ERR_FOPEN);
    }
    if (fd != target) {
        dup2(fd, target);
        close(fd);
    }
}

[[noreturn]] void run_child(const CHILD_PLAN& plan) {
#ifdef __linux__
    // The task must not outlive the wrapper: a restarted wrapper would run
    // it again beside the orphan. If the wrapper died before this call,
    // the child has been reparented already and ends at once.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != plan.wrapper_pid) _exit(1);
#endif
    // A session of its own, which every descendant shares unless it makes
    // one itself: what the guard and a restarted wrapper find the job by
    // once the wrapper is gone.
    setsid();
    // The wrapper's handlers are meaningless here; signals stay blocked
    // (as the parent set them around fork) until every handler is reset.
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) &&
            (old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL)) {
            continue;
        }
        struct sigaction dfl;
        memset(&dfl, 0, sizeof(dfl));
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
    }
    sigprocmask(SIG_SETMASK, &plan.mask, nullptr);

    if (!plan.stdout_path.empty()) {
        redirect(plan.stdout_path, O_WRONLY | O_CREAT | O_APPEND, STDOUT_FILENO, plan.stdout_msg);
    }
    if (!plan.stdin_path.empty()) {
        redirect(plan.stdin_path, O_RDONLY, STDIN_FILENO, plan.stdin_msg);
    }
    if (!plan.stderr_path.empty()) {
        redirect(plan.stderr_path, O_WRONLY | O_CREAT | O_APPEND, STDERR_FILENO, plan.stderr_msg);
    }
    setpriority(PRIO_PROCESS, 0, 19);
    if (!plan.exec_dir.empty() && chdir(plan.exec_dir.c_str()) != 0) {
        write_text(plan.chdir_msg);
        _exit(1);
    }
    execve(plan.exec_path.c_str(), plan.argv.data(), plan.envp);
    int e = errno;
    const std::vector<std::string>& texts = *plan.exec_texts;
    if (e >= 0 && (size_t)e < texts.size()) {
        write_text(texts[(size_t)e]);
    } else {
        write_text(texts[0]);
    }
    _exit(ERR_EXEC);
}

}  // namespace

int TASK::run(int argc, char** argv) {
    char prefix[256];
    if (!fraction_done_filename.empty()) zelta_delete_file(fraction_done_filename.c_str());

    // The executable's path. Names that do not fit are refused rather than
    // cut: a cut path could name some other program.
    if (application.size() > 255) {
        fprintf(stderr, "%s application name longer than 255 characters: %s\n",
                zelta_msg_prefix(prefix, sizeof(prefix)), application.c_str());
        exit(1);
    }
    std::string path;
    size_t macro = application.find(PROJECT_DIR_MACRO);
    if (macro != std::string::npos) {
        path = std::string(aid.project_dir) +
               application.substr(macro + strlen(PROJECT_DIR_MACRO));
    } else {
        zelta_resolve_filename_s(application.c_str(), path);
    }
    if (path.size() > 1023) {
        fprintf(stderr, "%s application path longer than 1023 characters: %s\n",
                zelta_msg_prefix(prefix, sizeof(prefix)), path.c_str());
        exit(1);
    }
    if (!zelta_file_exists(path.c_str())) {
        fprintf(stderr, "application %s missing\n", path.c_str());
        exit(1);
    }

    if (append_cmdline_args) {
        for (int i = 1; i < argc; i++) {
            command_line += " ";
            command_line += argv[i];
        }
    }
    fprintf(stderr, "%s wrapper: running %s (%s)\n", zelta_msg_prefix(prefix, sizeof(prefix)),
            path.c_str(), command_line.c_str());

    CHILD_PLAN plan;
    plan.wrapper_pid = getpid();
    plan.path = path;
    plan.exec_path = path;
    // The executable's path, like the stream names, is relative to the slot
    // directory; the child changes to exec_dir before it executes the path.
    if (!exec_dir.empty() && path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) plan.exec_path = std::string(cwd) + "/" + path;
    }
    if (!stdout_filename.empty()) {
        zelta_resolve_filename_s(stdout_filename.c_str(), plan.stdout_path);
        plan.stdout_msg = "Can't open " + plan.stdout_path + " for stdout; exiting\n";
    }
    if (!stdin_filename.empty()) {
        zelta_resolve_filename_s(stdin_filename.c_str(), plan.stdin_path);
        plan.stdin_msg = "Can't open " + plan.stdin_path + " for stdin; exiting\n";
    }
    if (!stderr_filename.empty()) {
        zelta_resolve_filename_s(stderr_filename.c_str(), plan.stderr_path);
        plan.stderr_msg = "Can't open " + plan.stderr_path + " for stderr; exiting\n";
    }
    plan.exec_dir = exec_dir;
    plan.chdir_msg = "chdir() to " + exec_dir + " failed\n";
    plan.exec_texts = &exec_failure_texts();

    // Argument vector: the path, then the words of the command line.
    plan.cmdline.assign(TASK_CMDLINE_LEN, 0);
    memcpy(plan.cmdline.data(), command_line.data(),
           std::min(command_line.size(), (size_t)TASK_CMDLINE_LEN - 1));
    plan.argv.assign(TASK_MAX_ARGS + 2, nullptr);
    plan.argv[0] = const_cast<char*>(plan.path.c_str());
    int dropped = 0;
    parse_command_line(plan.cmdline.data(), plan.argv.data() + 1, TASK_MAX_ARGS, &dropped);
    if (dropped > 0) {
        fprintf(stderr, "%s command line holds more than %d arguments: the last %d dropped\n",
                zelta_msg_prefix(prefix, sizeof(prefix)), TASK_MAX_ARGS, dropped);
    }

    char** env = nullptr;
    if (!setenv_entries.empty()) {
        set_up_env_vars(&env, (int)setenv_entries.size());
        plan.envp = env;
    } else {
        plan.envp = environ;
    }

    // From the first start on, orphans of the job's processes become the
    // wrapper's children, where suspend, kill and the CPU count find them.
    become_subreaper();
    children_cpu_at_start = children_user_cpu();
    family_cpu_at_start = job_family.cpu_seconds();

    // Signals stay blocked from fork until the child has reset the
    // wrapper's handlers, so no handler of the wrapper runs in the child.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
    pid = fork();
    if (pid == 0) run_child(plan);
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
    free(env);
    if (pid > 0) job_family.add_root(pid);
    if (pid < 0) {
        pid = -1;
        errno = fork_errno;
        perror("fork(): ");
        return ERR_FORK;
    }
    is_suspended = false;
    return 0;
}

int TASK::set_up_env_vars(char*** env, int n) {
    char** v = static_cast<char**>(calloc((size_t)n + 1, sizeof(char*)));
    for (int i = 0; v && i < n; i++) v[i] = const_cast<char*>(setenv_entries[(size_t)i].c_str());
    *env = v;
    return n;
}

bool TASK::poll(int& status) {
    int wstatus = 0;
    pid_t r;
    if (pid <= 0) {
        // waitpid(0) or waitpid(-1) would reap some other child.
        r = -1;
        errno = ECHILD;
    } else {
        // Every ended child of the wrapper is reaped here, the task's
        // process with the orphans it adopted, so none lingers as a zombie.
        job_family.reap();
        if (job_family.take_status(pid, wstatus)) {
            r = pid;
        } else {
            do {
                r = waitpid(pid, &wstatus, WNOHANG);
            } while (r < 0 && errno == EINTR);
        }
    }
    if (r == 0) {
        job_family.refresh();  // keeps the family's sessions recorded
        return false;
    }
    if (r < 0) {
        // The task's end cannot be known; never take it for success.
        char prefix[256];
        fprintf(stderr, "%s waitpid() for task process %d failed: %s\n",
                zelta_msg_prefix(prefix, sizeof(prefix)), pid, strerror(errno));
        wstatus = -1;
    }
    status = wstatus;
    // The family's count, user and system time, as the samples are: the
    // task's processes and what ran beside them since it started, each
    // counted once.
    end_cpu_time = job_family.cpu_seconds() - family_cpu_at_start;
    if (end_cpu_time < peak_cpu_time) end_cpu_time = peak_cpu_time;
    return true;
}

double TASK::cpu_time() {
    double x = job_family.cpu_seconds() - family_cpu_at_start;
    if (x > peak_cpu_time) peak_cpu_time = x;
    return peak_cpu_time;
}

double TASK::fraction_done() {
    if (fraction_done_filename.empty()) return 0;
    // Only a regular file is read, and the open never waits: a FIFO would
    // block it until a writer came, and a device such as /dev/zero would
    // never reach its end. Either would stop the poll loop.
    int fd = open(fraction_done_filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // The last 32 bytes (a shorter file from its start), read with one pread:
    // this runs every second, so no stream and no allocation.
    constexpr off_t TAIL = 32;
    char tail[TAIL + 1];
    ssize_t n = -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t from = st.st_size > TAIL ? st.st_size - TAIL : 0;
        do {
            n = pread(fd, tail, (size_t)TAIL, from);
        } while (n < 0 && errno == EINTR);
    }
    close(fd);
    if (n <= 0) return 0;
    tail[n] = 0;
    // Line by line, the last line that starts with a number wins.
    double value = 0;
    CLocaleScope c_numbers;
    for (char* line = tail; line < tail + n;) {
        char* end = static_cast<char*>(memchr(line, '\n', (size_t)(tail + n - line)));
        if (end) *end = 0;
        double x;
        // "nan" reads as a number but is no fraction.
        if (sscanf(line, "%lf", &x) == 1 && !isnan(x)) value = x;
        if (!end) break;
        line = end + 1;
    }
    if (value < 0) return 0;
    if (value > 1) return 1;
    return value;
}

bool TASK::has_checkpointed() {
    if (checkpoint_filename.empty()) return false;
    struct stat st;
    if (stat(checkpoint_filename.c_str(), &st) != 0) return false;
    bool changed = !checkpoint_unchecked && st.st_mtime != checkpoint_mtime;
    checkpoint_unchecked = false;
    checkpoint_mtime = st.st_mtime;
    return changed;
}

namespace {

// What the closing line of a run reports; main thread only.
struct RunRecord {
    double started = 0;  // dtime() when the wrapper started
    int total = 0;       // tasks of the job
    int completed = 0;   // tasks completed, those of earlier runs included
} run_record;

void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* fmt, ...) {
    char prefix[256];
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s %s\n", zelta_msg_prefix(prefix, sizeof prefix), text);
}

}  // namespace

void run_log_begin(double started, int total, int completed) {
    run_record.started = started;
    run_record.total = total;
    run_record.completed = completed;
}

void run_log_task_completed() { run_record.completed++; }

void run_log_end(int status, const char* meaning, double job_cpu) {
    log_line("run ended: %d of %d tasks completed, job CPU time %.2f s, elapsed %.1f s, "
             "exit status %d (%s)",
             run_record.completed, run_record.total, job_cpu, dtime() - run_record.started,
             status, meaning);
}

// SIGCONT (resume) or SIGSTOP to the task's process, or to every member of
// the job's family for a multi-process task; one line in the run log.
static void suspend_or_resume_task(TASK& task, bool resume) {
    const char* what = resume ? "resume requested" : "suspend requested";
    if (task.multi_process) {
        int n = resume ? job_family.continue_all() : job_family.stop_all();
        log_line("%s: %s %d processes of the job", what, resume ? "continued" : "stopped", n);
    } else {
        job_family.signal(task.pid, resume ? SIGCONT : SIGSTOP);
        job_family.refresh();
        int others = 0;
        for (const FamilyMember& m : job_family.members()) {
            if (m.id.pid == task.pid || m.state == 'Z' || m.state == 'X') continue;
            bool is_daemon = false;
            for (const TASK& d : daemons) is_daemon = is_daemon || d.pid == m.id.pid;
            if (!is_daemon) others++;
        }
        if (resume || others == 0) {
            log_line("%s: %s the task's process", what, resume ? "continued" : "stopped");
        } else {
            log_line("%s: stopped the task's process; its %d other processes keep running "
                     "(the task has no <multi_process/> in job.xml)",
                     what, others);
        }
    }
    task.is_suspended = !resume;
}

void TASK::stop() { suspend_or_resume_task(*this, false); }

void TASK::resume() { suspend_or_resume_task(*this, true); }

// The family has gone for good: nothing is left to record or to guard.
static void family_gone() {
    job_family.remove_record();
    job_family.stop_guard();
}

void TASK::kill() {
    kill_daemons();
    if (job_family.end(pid) == 0) family_gone();
}

void end_leftover_processes() {
    // Processes a task left behind (a double fork, a setsid child) were adopted
    // by the wrapper; they must not run on after the job, writing into the
    // slot while it is packed or beside a restarted job.
    if (job_family.end(0) == 0) family_gone();
}

int start_daemons(int argc, char** argv) {
    for (TASK& d : daemons) {
        int r = d.run(argc, argv);
        if (r) return r;
    }
    return 0;
}

void kill_daemons() {
    for (TASK& d : daemons) {
        if (d.pid <= 0) continue;
        job_family.signal(d.pid, SIGTERM);
        job_family.signal(d.pid, SIGCONT);
    }
}

void poll_zelta_messages(TASK& task) {
    ZELTA_STATUS status;
    zelta_get_status(&status);
    if (status.heartbeat_lost || status.quit_requested || status.abort_requested) {
        const char* why = status.heartbeat_lost   ? "client lost (no heartbeat)"
                          : status.quit_requested ? "quit requested"
                                                  : "abort requested";
        double t0 = dtime();
        double job_cpu = task.base_cpu_time + task.cpu_time();
        task.kill();
        log_line("%s: sent SIGTERM to %d processes of the job, SIGKILL to %d after the grace "
                 "period; all gone in %.1f s",
                 why, job_family.last_terminated(), job_family.last_killed(), dtime() - t0);
        run_log_end(0, (std::string(why) + "; the checkpoint stays for a restart").c_str(),
                    job_cpu);
        exit(0);
    }
    if (status.suspended) {
        if (!task.is_suspended) task.stop();
    } else {
        if (task.is_suspended) task.resume();
    }
}
