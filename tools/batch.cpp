/*
 * Runs the job subdirectories of one directory, each as a separate session of this same executable
 * and several at a time, and reports how they ended. run_batch first has prepare build the job
 * list, then polls in a loop that passes interrupts on, starts jobs while there is room and reaps
 * sessions that have exited. For a reaped session, job_ended ends leftover processes, reads the
 * tail of the slot's stderr.txt and puts the exit status into words. The progress line, the
 * summary table and the CSV file are all derived from the same BatchJob records, whose state field
 * tells which results are valid. The signal handler shares only a counter with the loop.
 */
#include "tools/batch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "lib/filesys.h"
#include "lib/procinfo.h"
#include "lib/spawn.h"
#include "lib/util.h"
#include "tools/job_checker.h"

namespace {

// A job goes from waiting to running to ended, or straight from waiting to ended when its session
// can't be started. Jobs still waiting when the loop stops are reported as not run.
enum class JobState { waiting, running, ended };

struct BatchJob {
    std::string name;      // the job directory's own name
    std::string job_dir;   // absolute
    std::string slot;      // absolute
    std::string out_path;  // the session's (and the wrapper's) standard output and error
    // Taken from check_job in prepare; when empty, no archive size is looked up.
    std::string zip_filename;
    JobState state = JobState::waiting;
    // Fit for kill() only while state is running: the process is not reaped before job_ended
    // changes the state, so until then the id can't pass to another process.
    pid_t pid = -1;
    double started = 0, ended = 0;  // monotonic_seconds()
    double started_since_boot = 0;  // the start on the clock of /proc's start times
    int status = 0;  // the session's exit status: the wrapper's, 128 + n for a signal
    // Needs both exit status 0 and the finish marker in the slot; status 0 alone also covers a
    // temporary exit or a quit.
    bool completed = false;
    std::string meaning;
    JobRunLog log;
    // -1 means there is no size to show, which is different from an archive of 0 bytes.
    long long archive_bytes = -1;
    int left_behind = 0;  // processes of the job that had to be ended after it
};

// Written by the signal handler and read by run_batch's loop, hence the volatile sig_atomic_t. It
// only grows, and the loop compares it with the count it has already passed on.
volatile sig_atomic_t interrupts = 0;
void on_batch_interrupt(int) { interrupts = interrupts + 1; }

// The sessions run the same executable as the batch, found through /proc so that neither the
// working directory nor PATH matters. readlink adds no terminating zero, so one byte of the buffer
// is kept for it.
std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "zelta_sim";
    buf[n] = 0;
    return buf;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names of DIR's subdirectories that hold a job.xml (a file or a link), sorted.
std::vector<std::string> job_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A directory that can't be read gives an empty list, which prepare reports as having no job
    // in it.
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // is_directory follows links, so a link to a job directory counts as one. The lstat below
        // doesn't follow them, so a job.xml that is a dangling link still makes a job and its
        // failure shows up in that job's own result.
        if (!is_directory(dir + "/" + name)) continue;
        if (lstat((dir + "/" + name + "/job.xml").c_str(), &st) != 0) continue;
        names.push_back(name);
    }
    closedir(d);
    // readdir has no fixed order; sorting makes the start order and the rows of the reports
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Prefers the cores this process may be scheduled on to the number online, so a batch confined to
// 4 cores of a 64-core machine counts 4. The result is at least 1, as prepare divides it among the
// jobs.
int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

// Reads the thread count from the arguments meant for the wrapper. The last --nthreads wins, one
// without a value after it is ignored, and a value that is zero, negative or not a number counts
// as 1, so the result can be used as a divisor.
int nthreads_of(const std::vector<std::string>& wrapper_args) {
    int n = 1;
    for (size_t i = 0; i + 1 < wrapper_args.size(); i++) {
        if (wrapper_args[i] == "--nthreads") n = atoi(wrapper_args[i + 1].c_str());
    }
    return n > 0 ? n : 1;
}

std::string read_tail(const std::string& path, long max_bytes) {
    std::string out;
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return out;
    // Seeking back past the beginning fails when the file is shorter than max_bytes; the whole
    // file is read then. Otherwise the text may begin in the middle of a line.
    if (fseek(f, -max_bytes, SEEK_END) != 0) rewind(f);
    char chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    fclose(f);
    return out;
}

// Returns -1 when there is no regular file at path, so callers can tell a missing file from an
// empty one.
long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (long long)st.st_size : -1;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

const char* signal_name(int sig) {
    switch (sig) {
        case SIGKILL:
            return "SIGKILL";
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "a signal";
    }
}

// What the session's exit status says of the job, in a few words.
std::string status_meaning(const BatchJob& j) {
    int s = j.status;
    // Status 0 only says that the session ended in order; the marker files in the slot tell which
    // way. The finish marker is looked at first and so wins if both are there.
    if (s == 0) {
        if (exists(j.slot + "/zelta_finish_called")) return "completed";
        if (exists(j.slot + "/zelta_temporary_exit")) return "temporary exit (slot locked)";
        return "stopped: quit, abort or client lost";
    }
    if (s == 195) {
        std::string m = "a task failed";
        if (!j.log.app_exit_status.empty()) m += " (app exit status " + j.log.app_exit_status + ")";
        return m;
    }
    // Signals 1 to 64 arrive as 129 to 192: 137, for example, gives 137 - 128 = 9, SIGKILL. 193
    // lies just outside this range and has its own case below.
    if (s > 128 && s < 128 + 65) {
        char text[80];
        snprintf(text, sizeof text, "wrapper killed by signal %d (%s)", s - 128,
                 signal_name(s - 128));
        return text;
    }
    switch (s) {
        case 1:
            return "set-up error (program, pattern, archive or checkpoint)";
        case 2:
            return "the simulator could not run the job (see " + j.name + ".out)";
        case 12:
            return "the output archive had nothing to pack";
        case 4:
        case 11:
        case 14:
        case 15:
        case 16:
        case 18:
            return "packing the output archive failed";
        case 127:
            return "the wrapper program could not be started";
        case 128 + 65:  // 193: the wrapper's own crash exit
            return "the wrapper crashed";
        case 148:
            return "job.xml cannot be opened";
        case 144:
            return "job.xml is malformed";
        case 109:
            return "no process could be created";
        default:
            return "an error (see stderr.txt in the slot)";
    }
}

// Seconds since boot, the clock of a process's start time in /proc.
double boot_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// True when pid has no controlling terminal and started at since_boot or
// later. A job's processes run in sessions without a terminal, started after
// the job's session; a shell someone opened in the slot to look at it has a
// terminal (or was there before), and is never taken for the job's.
bool could_be_the_jobs(pid_t pid, double since_boot) {
    char path[64], stat_line[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // A process may vanish at any moment during the scan; one whose stat can't be read or parsed
    // is left out, so it is never killed on a guess.
    if (fd < 0) return false;
    ssize_t n = read(fd, stat_line, sizeof stat_line - 1);
    close(fd);
    if (n <= 0) return false;
    stat_line[n] = 0;
    int stat_pid = 0;
    const char* p = nullptr;
    if (!split_proc_stat(stat_line, stat_pid, p)) return false;
    // The fields from the state (field 3) on: tty_nr is field 7, starttime
    // (clock ticks since boot) field 22.
    long long tty = -1, start_ticks = -1;
    // Each round stands at the start of one field and then skips to the space after it. A line
    // that ends early leaves start_ticks at -1 and the process is refused below.
    for (int field = 3; field <= 22 && *p; field++) {
        while (*p == ' ') p++;
        if (field == 7) tty = strtoll(p, nullptr, 10);
        if (field == 22) start_ticks = strtoll(p, nullptr, 10);
        while (*p && *p != ' ') p++;
    }
    if (start_ticks < 0) return false;
    // Ticks become seconds to match since_boot: at 100 ticks per second, 12345 ticks are 123.45 s
    // after boot.
    double started = (double)start_ticks / (double)sysconf(_SC_CLK_TCK);
    return tty == 0 && started >= since_boot;
}

// The processes whose working directory is the slot or below it and that
// could be the job's: its tasks (and the wrapper and its guard while they run).
std::vector<pid_t> processes_in(const std::string& slot, double since_boot) {
    std::vector<pid_t> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    pid_t self = getpid();
    while (struct dirent* e = readdir(d)) {
        // Only the entries of /proc that begin with a digit from 1 to 9 are process ids.
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        pid_t pid = atoi(e->d_name);
        // The batch must not find itself, even when it was started from inside the slot, since the
        // result is used as a list of processes to kill.
        if (pid == self) continue;
        char link[64], cwd[4096];
        snprintf(link, sizeof link, "/proc/%d/cwd", pid);
        ssize_t n = readlink(link, cwd, sizeof cwd - 1);
        // The link can't be read when the process is gone or belongs to someone the batch may not
        // inspect; such a process is skipped.
        if (n <= 0) continue;
        cwd[n] = 0;
        size_t len = slot.size();
        // The character after the prefix must end the path or be a slash: for the slot /s/job1,
        // /s/job1/tmp matches but /s/job10 does not. Without that test a job's clean-up could hit
        // its neighbour's processes.
        if (strncmp(cwd, slot.c_str(), len) == 0 && (cwd[len] == 0 || cwd[len] == '/') &&
            could_be_the_jobs(pid, since_boot)) {
            pids.push_back(pid);
        }
    }
    closedir(d);
    return pids;
}

// SIGKILL to pid, through a pidfd taken before the process is checked
// again, so that an id reused in between is never hit.
bool kill_if_in(pid_t pid, const std::string& slot, double since_boot) {
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return false;
    std::vector<pid_t> still = processes_in(slot, since_boot);
    bool hit = false;
    if (std::find(still.begin(), still.end(), pid) != still.end()) {
        hit = syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
    }
    close(fd);
    return hit;
}

// After the job's session has ended: its wrapper's guard ends what the job
// left within moments; whatever of the job still works in the slot 5 s later
// is ended here. Returns the number of processes ended.
int end_what_is_left(const std::string& slot, double since_boot) {
    double deadline = monotonic_seconds() + 5;
    std::vector<pid_t> left = processes_in(slot, since_boot);
    // Polls every 20 ms and returns as soon as the slot is empty, so the 5 s are spent only when
    // something lingers. The call blocks run_batch's loop: meanwhile no other job is started or
    // reaped.
    while (!left.empty() && monotonic_seconds() < deadline) {
        zelta_sleep(0.02);
        left = processes_in(slot, since_boot);
    }
    int ended = 0;
    // Processes that go away by themselves before their turn are not counted.
    for (pid_t pid : left) ended += kill_if_in(pid, slot, since_boot) ? 1 : 0;
    return ended;
}

// The state of one batch run. It keeps a reference to the options, which must therefore outlive
// it. prepare has to succeed before any other step, since it fills jobs, slots_dir, sim and slots.
struct Batch {
    const BatchOptions& o;
    std::vector<BatchJob> jobs;
    std::string sim;
    std::string slots_dir;
    int slots = 1;
    double start = 0;  // monotonic_seconds() when the first job was started
    bool tty = false;
    // True while the cursor stands at the end of an unfinished progress line, which must be erased
    // or ended before other text is printed.
    bool live_line = false;
    // The counts last printed when standard output is not a terminal, kept to avoid repeating an
    // unchanged line.
    std::string last_line;

    explicit Batch(const BatchOptions& options) : o(options) {}

    int counted(JobState s) const {
        int n = 0;
        for (const BatchJob& j : jobs) n += j.state == s ? 1 : 0;
        return n;
    }
    // Jobs that ended without completing, including those whose session never started. Ended minus
    // failed is therefore the number completed, which is how the reports compute it.
    int failed() const {
        int n = 0;
        for (const BatchJob& j : jobs) n += j.state == JobState::ended && !j.completed ? 1 : 0;
        return n;
    }

    bool prepare();
    bool start_job(BatchJob& j);
    void job_ended(BatchJob& j, int wait_status);
    void show_progress(bool force);
    void event(const std::string& text);
    void print_summary() const;
    bool write_csv() const;
};

// Checks the input, makes the directory for the slots and fills in the job list without starting
// anything. It returns false after logging the reason, and run_batch then returns 2.
bool Batch::prepare() {
    if (!is_directory(o.dir)) {
        zelta_log_plain("zelta_sim: --batch %s: not a directory", o.dir.c_str());
        return false;
    }
    std::string dir = absolute_path(o.dir);
    std::vector<std::string> names = job_names(dir);
    if (names.empty()) {
        zelta_log_plain(
            "zelta_sim: --batch %s: no job in it (a job is a subdirectory holding job.xml)",
            o.dir.c_str());
        return false;
    }
    if (o.slots_dir.empty()) {
        // The result is not checked because the directory usually exists already; if it can't be
        // made, mkdtemp below fails and reports it.
        mkdir("slots", 0755);
        std::string base = dir.substr(dir.rfind('/') + 1);
        std::string templ = "slots/batch-" + base + "-XXXXXX";
        // mkdtemp replaces the six X's in place, so it needs a writable copy with a terminating
        // zero. The unique name lets batches of the same directory run side by side.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) {
            zelta_log_plain("zelta_sim: can't create a directory under ./slots: %s",
                            strerror(errno));
            return false;
        }
        slots_dir = absolute_path(buf.data());
    } else {
        // A directory given by the user may exist already, so several batches can share it as long
        // as none of their slot names clash.
        if (mkdir(o.slots_dir.c_str(), 0755) != 0 && errno != EEXIST) {
            zelta_log_plain("zelta_sim: can't create %s: %s", o.slots_dir.c_str(), strerror(errno));
            return false;
        }
        slots_dir = absolute_path(o.slots_dir);
    }
    for (const std::string& name : names) {
        BatchJob j;
        j.name = name;
        j.job_dir = dir + "/" + name;
        j.slot = slots_dir + "/" + name;
        j.out_path = slots_dir + "/" + name + ".out";
        // Checked for each job before the first one starts, so a clash stops the whole batch with
        // nothing run. Marker files or a stderr.txt from an earlier run would otherwise be read as
        // this run's result.
        if (exists(j.slot)) {
            zelta_log_plain(
                "zelta_sim: the slot %s exists already: a batch runs every job in a new "
                "slot (give another --slot)",
                j.slot.c_str());
            return false;
        }
        JobCheck check;
        // Only the archive's name is taken from the check. A job with faults stays in the list,
        // and its session reports them when it runs.
        check_job(j.job_dir, "", o.wrapper_args, check);
        j.zip_filename = check.zip_filename;
        jobs.push_back(j);
    }
    int cores = usable_cores();
    // Without an explicit number, jobs share the cores by their thread count: 16 cores with
    // --nthreads 4 give 4 jobs at a time. With 2 cores the division gives 0, which is raised to 1
    // so that the batch can proceed.
    slots = o.slots > 0 ? o.slots : std::max(1, cores / nthreads_of(o.wrapper_args));
    sim = self_path();
    tty = isatty(1);
    return true;
}

// Spawns the job's session and records its pid and start times. On failure it returns false and
// leaves the state as it was; run_batch then marks the job as ended.
bool Batch::start_job(BatchJob& j) {
    std::vector<std::string> args{sim, "--job", j.job_dir, "--slot", j.slot, "--quiet"};
    args.insert(args.end(), o.session_args.begin(), o.session_args.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until spawn_process
    // has returned.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out = open(j.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    SpawnPlan plan;
    plan.path = sim.c_str();
    plan.argv = argv.data();
    plan.streams[0].path = "/dev/null";
    plan.streams[0].flags = O_RDONLY;
    // If the output file can't be opened, the job is started all the same, with the plan's
    // defaults for these two streams.
    if (out >= 0) {
        plan.streams[1].fd = out;
        plan.streams[2].fd = out;
    }
    plan.mask = SpawnMask::none;
    // A session of its own: a Ctrl-C at the terminal is the batch's to pass on.
    plan.new_session = true;
    // Should the batch itself be killed, its sessions end with it, and their
    // wrappers then see the client gone and end their jobs.
    plan.die_with_parent = true;
    plan.exec_failure_label = "zelta_sim: can't run the job's session: ";
    pid_t pid = -1;
    int r = spawn_process(plan, pid);
    // This is the batch's own copy; keeping it would use up one descriptor per job started.
    if (out >= 0) close(out);
    if (r != 0) {
        zelta_log_plain("zelta_sim: can't start the session of %s: %s", j.name.c_str(),
                        strerror(errno));
        return false;
    }
    j.pid = pid;
    j.state = JobState::running;
    j.started = monotonic_seconds();
    // The clock is read after the spawn, and start times in /proc are rounded down to a tick, so
    // the job's first processes can seem older than this reading. The 0.05 s margin keeps
    // could_be_the_jobs from missing them.
    j.started_since_boot = boot_seconds() - 0.05;
    return true;
}

// Fills in the results of a reaped session. The order matters: leftovers are ended before the log
// and the archive are looked at, and status_meaning needs the status and the log to be set
// already.
void Batch::job_ended(BatchJob& j, int wait_status) {
    j.ended = monotonic_seconds();
    j.state = JobState::ended;
    // Folds both kinds of ending into one number as a shell does: exit code 1 stays 1, death by
    // signal 9 becomes 137.
    j.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    j.left_behind = end_what_is_left(j.slot, j.started_since_boot);
    // 256 KiB from the end are enough to hold the closing lines that read_job_run_log looks for,
    // however long the log has grown.
    j.log = read_job_run_log(read_tail(j.slot + "/stderr.txt", 256 * 1024));
    j.completed = j.status == 0 && exists(j.slot + "/zelta_finish_called");
    j.meaning = status_meaning(j);
    if (!j.zip_filename.empty()) j.archive_bytes = file_size(j.slot + "/" + j.zip_filename);
    // An empty output file tells nothing and is removed; a missing one gives -1 and is left alone.
    if (file_size(j.out_path) == 0) unlink(j.out_path.c_str());
    // Jobs that went well make no line of their own and show only in the counts, unless processes
    // had to be killed after them.
    if (!j.completed || j.left_behind > 0) {
        char text[512];
        snprintf(text, sizeof text, "%s: exit status %d, %s", j.name.c_str(), j.status,
                 j.meaning.c_str());
        std::string line = text;
        if (j.left_behind > 0) {
            line += "; " + std::to_string(j.left_behind) +
                    " of its processes outlived it and were killed";
        }
        event(line);
    }
}

// Gives hours, minutes and seconds: 3725 s becomes 01:02:05. Hours are not wrapped into days, so
// 100 hours print as 100:00:00.
std::string clock_text(double seconds) {
    char buf[32];
    long t = (long)seconds;
    snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    return buf;
}

void Batch::event(const std::string& text) {
    if (live_line) {
        // Goes back to the start of the line and erases it, so that the message replaces the
        // progress line instead of being appended to it.
        fputs("\r\033[K", stdout);
        live_line = false;
    }
    printf("%s\n", text.c_str());
    fflush(stdout);
    // Forgetting the last counts makes the next progress call print them again below the message,
    // even if they have not changed.
    last_line.clear();
}

// The live line: on a terminal rewritten in place every second, otherwise
// printed whenever its counts change.
void Batch::show_progress(bool force) {
    int ended = counted(JobState::ended);
    char counts[200];
    // The number called done covers completed jobs only: with 10 jobs, 4 ended and 1 of them
    // failed, it says 3 of 10 done and 1 failed.
    snprintf(counts, sizeof counts, "batch: %d of %zu done, %d running, %d failed, %d waiting",
             ended - failed(), jobs.size(), counted(JobState::running), failed(),
             counted(JobState::waiting));
    if (tty) {
        printf("\r\033[K%s  (%s)", counts, clock_text(monotonic_seconds() - start).c_str());
        live_line = true;
        // The line has no newline, so a terminal might not show it without the flush.
        fflush(stdout);
    } else if (force || last_line != counts) {
        printf("%s (%.1f s)\n", counts, monotonic_seconds() - start);
        fflush(stdout);
        last_line = counts;
    }
}

std::string seconds_text(double s) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

// A negative peak marks figures that the log did not give; memory_text and bytes_text show a dash
// for negative values in the same way.
std::string cores_text(const JobRunLog& l) {
    if (l.cores_peak < 0) return "-";
    char buf[48];
    snprintf(buf, sizeof buf, "%.1f / %.1f", l.cores_peak, l.cores_average);
    return buf;
}

std::string memory_text(double mb) {
    if (mb < 0) return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.0f MB", mb);
    return buf;
}

// The unit changes at 10000 of the smaller one, so that small sizes keep their digits: 9999 prints
// as 9999 B, 10000 as 10 kB and 10000000 as 10 MB.
std::string bytes_text(long long n) {
    if (n < 0) return "-";
    char buf[32];
    if (n < 10 * 1000) {
        snprintf(buf, sizeof buf, "%lld B", n);
    } else if (n < 10 * 1000 * 1000) {
        snprintf(buf, sizeof buf, "%.0f kB", n / 1e3);
    } else {
        snprintf(buf, sizeof buf, "%.0f MB", n / 1e6);
    }
    return buf;
}

void Batch::print_summary() const {
    std::vector<std::vector<std::string>> rows;
    rows.push_back(
        {"job", "exit status", "elapsed", "CPU", "cores max / avg", "peak memory", "archive"});
    double cpu_total = 0;
    for (const BatchJob& j : jobs) {
        if (j.state != JobState::ended) {
            rows.push_back({j.name, "not run (interrupted)", "-", "-", "-", "-", "-"});
            continue;
        }
        // Unknown CPU times are negative and must not lower the total.
        if (j.log.cpu > 0) cpu_total += j.log.cpu;
        rows.push_back({j.name, std::to_string(j.status) + " " + j.meaning,
                        seconds_text(j.ended - j.started),
                        j.log.cpu < 0 ? "-" : seconds_text(j.log.cpu), cores_text(j.log),
                        memory_text(j.log.peak_memory_mb), bytes_text(j.archive_bytes)});
    }
    // Each column is as wide as its longest cell, header included, so all rows are built before
    // the first is printed. Every row needs as many cells as the header, because width is sized
    // from it.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& r : rows) {
        for (size_t c = 0; c < r.size(); c++) width[c] = std::max(width[c], r[c].size());
    }
    printf("\n");
    for (const auto& r : rows) {
        std::string line;
        for (size_t c = 0; c < r.size(); c++) {
            // Names and statuses to the left, figures to the right.
            std::string pad(width[c] - r[c].size(), ' ');
            line += c < 2 ? r[c] + pad : pad + r[c];
            if (c + 1 < r.size()) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        printf("%s\n", line.c_str());
    }
    int ended = counted(JobState::ended);
    printf(
        "\n%zu jobs: %d completed, %d did not, %zu not run; %d at a time; %s in all, "
        "CPU %s\n",
        jobs.size(), ended - failed(), failed(), jobs.size() - ended, slots,
        seconds_text(monotonic_seconds() - start).c_str(), seconds_text(cpu_total).c_str());
    printf("slots: %s (each job's stderr.txt and outputs are there)\n", slots_dir.c_str());
    fflush(stdout);
}

// Quotes a field only if it holds a comma, a quote or a newline, and doubles the quotes inside:
// a"b becomes "a""b".
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Unknown values, which are negative, become empty fields, so a reader of the file can't take -1
// for a measurement.
std::string csv_number(double v, const char* format) {
    if (v < 0) return "";
    char buf[48];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

bool Batch::write_csv() const {
    FILE* f = fopen(o.csv.c_str(), "we");
    if (!f) return false;
    fprintf(f,
            "job,exit_status,meaning,elapsed_s,cpu_s,cores_peak,cores_average,peak_memory_mb,"
            "archive_bytes,slot\n");
    for (const BatchJob& j : jobs) {
        if (j.state != JobState::ended) {
            // The empty fields keep the slot in the tenth column, as in the header; a column added
            // there must be added to both row formats.
            fprintf(f, "%s,,not run,,,,,,,%s\n", csv_field(j.name).c_str(),
                    csv_field(j.slot).c_str());
            continue;
        }
        fprintf(f, "%s,%d,%s,%s,%s,%s,%s,%s,%s,%s\n", csv_field(j.name).c_str(), j.status,
                csv_field(j.meaning).c_str(), csv_number(j.ended - j.started, "%.2f").c_str(),
                csv_number(j.log.cpu, "%.2f").c_str(), csv_number(j.log.cores_peak, "%.1f").c_str(),
                csv_number(j.log.cores_average, "%.1f").c_str(),
                csv_number(j.log.peak_memory_mb, "%.0f").c_str(),
                j.archive_bytes < 0 ? "" : std::to_string(j.archive_bytes).c_str(),
                csv_field(j.slot).c_str());
    }
    // Buffered data may reach the disk only at the close, so a full disk can show up here and not
    // in the fprintf calls.
    return fclose(f) == 0;
}

}  // namespace

// Goes through the text line by line and picks out the figures it knows by their wording. A later
// line of the same kind overwrites an earlier one, so the last report in the log counts. Fields
// without a matching line keep their defaults.
JobRunLog read_job_run_log(const std::string& text) {
    JobRunLog l;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Most of the run log's lines carry the prefix "HH:MM:SS (pid): ".
        const char* body = line.c_str();
        int h = 0, m = 0, sec = 0, pid = 0, n = 0;
        // sscanf already returns 4 once the pid is read, even if the closing bracket and colon
        // don't follow. n is set only after those have matched, so n > 0 proves the whole prefix
        // is there; otherwise the line is taken from its start.
        if (sscanf(body, "%2d:%2d:%2d (%d): %n", &h, &m, &sec, &pid, &n) == 4 && n > 0) body += n;
        double a = 0, b = 0;
        if (sscanf(body, "used: %lf cores at most (%lf on average)", &a, &b) == 2) {
            l.cores_peak = a;
            l.cores_average = b;
            const char* mem_text = strstr(body, "; peak memory ");
            char unit[8] = "";
            double mem = 0;
            // Reset for each such line, so that a line without a memory figure doesn't keep the
            // figure of an earlier one.
            l.peak_memory_mb = -1;
            if (mem_text && sscanf(mem_text, "; peak memory %lf %7[A-Za-z]", &mem, unit) == 2) {
                // Brings the figure to MB in steps of 1000: 2.5 GB gives 2500 and 512 kB gives
                // 0.512. Any other unit is taken as MB already.
                if (strcmp(unit, "kB") == 0 || strcmp(unit, "KB") == 0) mem /= 1000;
                if (strcmp(unit, "GB") == 0) mem *= 1000;
                l.peak_memory_mb = mem;
            }
        } else if (strncmp(body, "run ended: ", 11) == 0) {
            const char* c = strstr(body, "job CPU time ");
            if (c && sscanf(c, "job CPU time %lf", &a) == 1) l.cpu = a;
        } else if (strncmp(body, "app exit status: ", 17) == 0) {
            char status[32] = "";
            if (sscanf(body + 17, "%31s", status) == 1) l.app_exit_status = status;
        }
    }
    return l;
}

// Runs the whole batch and returns the exit status: 0 when all jobs completed, 1 when at least one
// failed or was not run, 2 when the batch could not be prepared.
int run_batch(const BatchOptions& options) {
    Batch b(options);
    if (!b.prepare()) return 2;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_batch_interrupt;
    // Set only after prepare, so an interrupt during the preparation is not caught by this
    // handler.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    printf("batch of %zu jobs from %s, %d at a time, slots in %s\n", b.jobs.size(),
           options.dir.c_str(), b.slots, b.slots_dir.c_str());
    fflush(stdout);
    b.start = monotonic_seconds();
    int interrupts_passed_on = 0;
    double shown = -1;
    size_t next = 0;
    for (;;) {
        // The first interrupt asks every running job to quit and starts no
        // more; the second has their sessions kill the wrappers.
        if (interrupts > interrupts_passed_on) {
            interrupts_passed_on = interrupts;
            b.event(interrupts_passed_on == 1 ? "interrupted: asking the running jobs to quit "
                                                "(again to kill them)"
                                              : "interrupted again: killing the running jobs");
            for (BatchJob& j : b.jobs) {
                if (j.state == JobState::running) kill(j.pid, SIGINT);
            }
        }
        bool changed = false;
        // The first interrupt closes this loop for good, because the counter never goes back to 0;
        // jobs not yet started stay waiting.
        while (interrupts == 0 && next < b.jobs.size() && b.counted(JobState::running) < b.slots) {
            if (!b.start_job(b.jobs[next])) {
                // The job counts as ended and failed at once. It takes no running slot, so the
                // loop goes straight on to the next job.
                b.jobs[next].state = JobState::ended;
                b.jobs[next].status = 2;
                b.jobs[next].meaning = "the simulator could not be started";
            }
            next++;
            changed = true;
        }
        int st;
        pid_t pid;
        // Reaps all sessions that have exited by now without blocking, so that interrupts and the
        // clock on the progress line are still served.
        while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
            for (BatchJob& j : b.jobs) {
                if (j.state == JobState::running && j.pid == pid) b.job_ended(j, st);
            }
            changed = true;
        }
        // With nothing running, the batch is over once the list is used up or an interrupt has
        // come. After an interrupt the loop still waits for the running sessions, so their results
        // get into the summary.
        if (b.counted(JobState::running) == 0 && (next >= b.jobs.size() || interrupts > 0)) break;
        double t = monotonic_seconds();
        // The once-a-second refresh is for terminals, where the elapsed time moves on; elsewhere
        // only a change calls for output.
        if (changed || (b.tty && t - shown >= 1.0)) {
            b.show_progress(false);
            shown = t;
        }
        zelta_sleep(0.02);
    }
    b.show_progress(true);
    if (b.live_line) printf("\n");
    b.print_summary();
    if (!options.csv.empty() && !b.write_csv()) {
        // A CSV file that can't be written is reported but does not change the exit status, which
        // speaks of the jobs alone.
        zelta_log_plain("zelta_sim: can't write %s: %s", options.csv.c_str(), strerror(errno));
    }
    for (const BatchJob& j : b.jobs) {
        if (!j.completed) return 1;
    }
    return 0;
}
