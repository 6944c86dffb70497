// Task process control: the task's process from fork to its end.
#include "wrapper/task.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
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

#include <algorithm>
#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/parse.h"
#include "lib/process_family.h"
#include "lib/procinfo.h"
#include "lib/sandbox.h"
#include "lib/slot_file.h"
#include "lib/spawn.h"
#include "lib/util.h"
#include "lib/wakeup.h"
#include "runtime/app_ipc.h"
#include "runtime/init_data.h"
#include "runtime/resolve_filename.h"
#include "runtime/zelta_api.h"
#include "wrapper/job.h"

extern char** environ;

namespace {

constexpr const char PROJECT_DIR_MACRO[] = "$PROJECT_DIR";

double children_user_cpu() {
    struct rusage ru;
    if (getrusage(RUSAGE_CHILDREN, &ru) != 0) return 0;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
}

// Everything a task's child needs, made before it is created: the spawn
// plan points into these strings and vectors, which stay put until the child
// has been created.
struct TaskLaunch {
    std::string path;       // argv[0]: the executable's path as resolved
    std::string exec_path;  // the same, absolute when exec_dir would change its meaning
    std::string stream_paths[3];
    std::string stream_msgs[3];
    // The streams' files, opened here for the child to take over; closed
    // with the launch, once the child holds its copies.
    int stream_fds[3] = {-1, -1, -1};
    std::string chdir_msg;
    std::vector<char> cmdline;
    std::vector<char*> argv;
    // Under <sandbox/>: the environment with TMPDIR, and the ruleset.
    std::vector<std::string> sandbox_env_text;
    std::vector<char*> sandbox_env;
    SandboxRuleset sandbox;
    SpawnPlan plan;

    TaskLaunch() = default;
    TaskLaunch(const TaskLaunch&) = delete;
    TaskLaunch& operator=(const TaskLaunch&) = delete;
    ~TaskLaunch() {
        for (int fd : stream_fds) {
            if (fd >= 0) close(fd);
        }
    }
};

// The executable's path for the task's application into path. Names that
// do not fit are refused rather than cut (a cut path could name some other
// program), and a missing program ends the wrapper: 0, or ERR_ENDS_WRAPPER
// after the message.
int program_path(const std::string& application, const char* project_dir, std::string& path) {
    if (application.size() > 255) {
        zelta_log("application name longer than 255 characters: %s", application.c_str());
        return ERR_ENDS_WRAPPER;
    }
    size_t macro = application.find(PROJECT_DIR_MACRO);
    if (macro != std::string::npos) {
        path = std::string(project_dir) + application.substr(macro + strlen(PROJECT_DIR_MACRO));
    } else {
        zelta_resolve_filename_s(application.c_str(), path);
    }
    if (path.size() > 1023) {
        zelta_log("application path longer than 1023 characters: %s", path.c_str());
        return ERR_ENDS_WRAPPER;
    }
    if (!zelta_file_exists(path.c_str())) {
        zelta_log_plain("application %s missing", path.c_str());
        return ERR_ENDS_WRAPPER;
    }
    return 0;
}

// One standard stream of the task from a file of the slot (nothing when the
// name is empty), opened here rather than in the child: the slot may hold
// a link or a soft-link file that a confined task laid for the wrapper's
// hands (zelta_open_logical_file follows a soft link only into `within`,
// when it is set). A stream that cannot be had is named in one line, and
// the child fails at it as it would at a file it could not open. False
// then.
bool plan_stream(TaskLaunch& l, int target, const std::string& name, bool output, const char* which,
                 const char* within) {
    if (name.empty()) return true;
    std::string why;
    int fd = -1;
    int r = zelta_open_logical_file(AT_FDCWD, name.c_str(), output, within, fd,
                                    l.stream_paths[target], why);
    // Standard streams the wrapper lacks could give the file a number the
    // child sets up first as another stream.
    if (r == 0 && fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
        if (fd < 0) {
            why = strerror(errno);
            r = ERR_FOPEN;
        }
    }
    l.stream_msgs[target] =
        "Can't open " + l.stream_paths[target] + " for " + which + "; exiting\n";
    l.plan.streams[target].failure_text = l.stream_msgs[target].c_str();
    if (r != 0) {
        zelta_log("%s_filename %s %s: %s", which, name.c_str(),
                  r == ERR_SLOT_FILE ? "refused" : "can't be opened", why.c_str());
        l.plan.streams[target].refused = true;
        return false;
    }
    l.stream_fds[target] = fd;
    l.plan.streams[target].fd = fd;
    return true;
}

// Fills the launch for the task's program at path: streams, directory,
// argument vector (the path, then the words of the command line) and the
// child's discipline. envp is null or the task's environment; within is
// where the streams' soft links may lead (null: anywhere).
void plan_task(const TASK& task, const std::string& path, char** envp, const char* within,
               TaskLaunch& l) {
    l.path = path;
    l.exec_path = path;
    // The executable's path, like the stream names, is relative to the slot
    // directory; the child changes to exec_dir before it executes the path.
    if (!task.exec_dir.empty() && path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) l.exec_path = std::string(cwd) + "/" + path;
    }
    SpawnPlan& plan = l.plan;
    // In the child's order: once one fails, the child ends there, and the
    // files after it are not created.
    if (plan_stream(l, STDOUT_FILENO, task.stdout_filename, true, "stdout", within) &&
        plan_stream(l, STDIN_FILENO, task.stdin_filename, false, "stdin", within)) {
        plan_stream(l, STDERR_FILENO, task.stderr_filename, true, "stderr", within);
    }
    plan.open_failure_status = ERR_FOPEN;
    if (!task.exec_dir.empty()) {
        l.chdir_msg = "chdir() to " + task.exec_dir + " failed\n";
        plan.dir = task.exec_dir.c_str();
        plan.dir_failure_text = l.chdir_msg.c_str();
        plan.dir_failure_status = 1;
    }

    l.cmdline.assign(TASK_CMDLINE_LEN, 0);
    memcpy(l.cmdline.data(), task.command_line.data(),
           std::min(task.command_line.size(), (size_t)TASK_CMDLINE_LEN - 1));
    l.argv.assign(TASK_MAX_ARGS + 2, nullptr);
    l.argv[0] = const_cast<char*>(l.path.c_str());
    int dropped = 0;
    parse_command_line(l.cmdline.data(), l.argv.data() + 1, TASK_MAX_ARGS, &dropped);
    if (dropped > 0) {
        zelta_log("command line holds more than %d arguments: the last %d dropped", TASK_MAX_ARGS,
                  dropped);
    }

    plan.path = l.exec_path.c_str();
    plan.argv = l.argv.data();
    plan.envp = envp;
    // The form of perror's text, with the label "execv() failed: ".
    plan.exec_failure_label = "execv() failed: : ";
    plan.exec_failure_status = ERR_EXEC;
    plan.mask = SpawnMask::caller;  // the wrapper's own mask, given back to the task
    // The task must not outlive the wrapper: a restarted wrapper would run it
    // again beside the orphan.
    plan.die_with_parent = true;
    // A session of its own, which every descendant shares unless it makes
    // one itself: what the guard and a restarted wrapper find the job by
    // once the wrapper is gone.
    plan.new_session = true;
    plan.lowest_priority = true;
    // The task inherits no descriptor but its streams: the wrapper's own are
    // close-on-exec, but what the client left open reached the wrapper.
    plan.close_descriptors = true;
}

// The task's private temporary directory, inside the slot: under the
// sandbox /tmp is not writable.
constexpr const char SANDBOX_TMPDIR[] = "zelta_tmp";

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return path == "." ? std::string(cwd) : std::string(cwd) + "/" + path;
}

// Confines the task (lib/sandbox.h): the ruleset for its slot, project and
// program, enforced by the child right before exec, and its temporary
// directory in the slot (confined_environment) whether or not <setenv>
// gives an environment. What the kernel cannot restrict is logged once per
// run, what the task does not get at each start. Returns 0, or ERR_EXEC when
// Landlock is there but the ruleset cannot be made: the task then does not
// run rather than run unconfined.
int plan_sandbox(const TASK& task, const char* project_dir, TaskLaunch& l) {
    static bool kernel_line_written = false;
    if (!kernel_line_written) {
        zelta_log("%s", sandbox_kernel_line().c_str());
        std::string namespaces = sandbox_namespace_line();
        if (!namespaces.empty()) zelta_log("%s", namespaces.c_str());
        kernel_line_written = true;
    }
    SandboxRequest req;
    req.slot_dir = absolute_path(".");
    req.network = task.sandbox_network;
    req.extra_read = task.sandbox_read;
    // The client's control channel: a task that reads or clears it swallows
    // the client's requests (a System V segment is out of reach in the
    // task's own IPC namespace).
    req.hidden.push_back(req.slot_dir + "/" + MMAPPED_FILE_NAME);
    if (project_dir[0]) req.read_exec.push_back(absolute_path(project_dir));
    char real[PATH_MAX];
    std::string program = realpath(l.exec_path.c_str(), real) ? real : absolute_path(l.exec_path);
    req.read_exec.push_back(program.substr(0, program.find_last_of('/')));

    std::string tmpdir = req.slot_dir + "/" + SANDBOX_TMPDIR;
    if (mkdir(tmpdir.c_str(), 0700) != 0 && errno != EEXIST) {
        zelta_log("sandbox: can't create %s: %s", tmpdir.c_str(), strerror(errno));
    }
    l.sandbox_env_text = confined_environment(l.plan.envp ? l.plan.envp : environ, tmpdir);
    for (std::string& e : l.sandbox_env_text) l.sandbox_env.push_back(&e[0]);
    l.sandbox_env.push_back(nullptr);
    l.plan.envp = l.sandbox_env.data();

    int r = sandbox_build(req, l.sandbox);
    for (const std::string& note : l.sandbox.notes) zelta_log("%s", note.c_str());
    if (r) return ERR_EXEC;
    if (l.sandbox.fd >= 0) l.plan.sandbox = &l.sandbox.confinement;
    l.plan.sandbox_failure_text = "sandbox: can't ";
    l.plan.sandbox_failure_status = ERR_EXEC;
    return 0;
}

}  // namespace

std::vector<std::string> confined_environment(char* const* env, const std::string& tmpdir) {
    static const char JAVA_OPTIONS[] = "JAVA_TOOL_OPTIONS=";
    const size_t java_len = strlen(JAVA_OPTIONS);
    std::vector<std::string> out;
    std::string java_options;
    for (char* const* e = env; e && *e; e++) {
        if (strncmp(*e, "TMPDIR=", 7) == 0 || strncmp(*e, "HOME=", 5) == 0) continue;
        if (strncmp(*e, JAVA_OPTIONS, java_len) == 0) {
            java_options = *e + java_len;
            continue;
        }
        out.push_back(*e);
    }
    out.push_back("HOME=" + tmpdir);
    out.push_back("TMPDIR=" + tmpdir);
    // The JVM splits JAVA_TOOL_OPTIONS at blanks unless they are quoted
    // ('...' or "..."; a backslash escapes nothing).
    std::string value = tmpdir;
    if (value.find_first_of(" \t\n\"'") != std::string::npos) {
        const char* quote = value.find('"') == std::string::npos    ? "\""
                            : value.find('\'') == std::string::npos ? "'"
                                                                    : nullptr;
        if (!quote) {
            zelta_log("sandbox: the slot's path %s holds both quotes: no -Djava.io.tmpdir for Java",
                      tmpdir.c_str());
        }
        value = quote ? quote + value + quote : "";
    }
    if (!value.empty()) {
        if (!java_options.empty()) java_options += " ";
        java_options += "-Djava.io.tmpdir=" + value;
    }
    if (!java_options.empty()) out.push_back(JAVA_OPTIONS + java_options);
    return out;
}

namespace {

// Removes the file `name` of the slot (as given when absolute) without
// following a link on the way: a link in its place is removed, not what it
// names.
void remove_slot_file(const std::string& name, const char* element) {
    if (name[0] == '/') {
        zelta_delete_file(name.c_str());
        return;
    }
    int parent;
    std::string leaf, why;
    int r = slot_open_parent(AT_FDCWD, name.c_str(), parent, leaf, why);
    if (r != 0) {
        if (r == ERR_SLOT_FILE) {
            zelta_log("%s %s not removed: %s", element, name.c_str(), why.c_str());
        }
        return;
    }
    unlinkat(parent, leaf.c_str(), 0);
    close(parent);
}

// Opens the file `name` for reading: as given when absolute, else below the
// slot through no link; never waits for a FIFO, and a regular file only.
// -1 when there is none.
int open_slot_file_read(const std::string& name) {
    if (name[0] != '/') {
        int fd;
        std::string why;
        return slot_open_read(AT_FDCWD, name.c_str(), fd, why) == 0 ? fd : -1;
    }
    int fd;
    do {
        fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The task as the run log names it: "task 2 (worker.sh)".
std::string task_label(const TASK& task) {
    std::string name = task.application;
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return "task " + std::to_string(task.element_number) + " (" + name + ")";
}

bool job_has_confined_task(const Job& job) {
    for (const std::vector<TASK>* list : {&job.tasks, &job.daemons}) {
        for (const TASK& t : *list) {
            if (t.sandbox) return true;
        }
    }
    return false;
}

}  // namespace

int TASK::run(Job& job, int argc, char** argv) {
    if (!fraction_done_filename.empty()) {
        remove_slot_file(fraction_done_filename, "fraction_done_filename");
    }
    std::string path;
    int retval = program_path(application, job.aid.project_dir, path);
    if (retval) return retval;
    if (append_cmdline_args) {
        for (int i = 1; i < argc; i++) {
            command_line += " ";
            command_line += argv[i];
        }
    }
    zelta_log("wrapper: running %s (%s)", path.c_str(), command_line.c_str());

    char** env = nullptr;
    // Without entries the task gets the wrapper's environment either way.
    if (!setenv_entries.empty()) set_up_env_vars(&env, (int)setenv_entries.size());
    // Once a task of the job runs confined, the slot's files are its to lay
    // as traps for this wrapper, whichever task runs next: a stream's soft
    // link is then followed only into the project directory (never without
    // one), which the confined task cannot write.
    const char* within = job_has_confined_task(job) || sandbox ? job.aid.project_dir : nullptr;
    TaskLaunch launch;
    plan_task(*this, path, env, within, launch);
    if (sandbox && plan_sandbox(*this, job.aid.project_dir, launch) != 0) {
        free(env);
        pid = -1;
        return ERR_EXEC;
    }

    // From the first start on, orphans of the job's processes become the
    // wrapper's children, where suspend, kill and the CPU count find them.
    become_subreaper();
    children_cpu_at_start = children_user_cpu();
    family_cpu_at_start = job.family.cpu_seconds();

    // Before the start, so that the line stands before anything the task
    // writes into the same file.
    if (launch.plan.sandbox) {
        zelta_log("sandbox: %s runs confined (Landlock ABI %d)", task_label(*this).c_str(),
                  launch.sandbox.abi);
    } else {
        zelta_log("sandbox: %s runs unconfined: %s", task_label(*this).c_str(),
                  sandbox ? "this kernel has no Landlock" : "no <sandbox/> in job.xml");
    }
    pid_t child = 0;
    retval = job.family.spawn(launch.plan, child);
    int spawn_errno = errno;
    free(env);
    sandbox_release(launch.sandbox);
    if (retval) {
        pid = -1;
        errno = spawn_errno;
        zelta_log_plain("fork(): : %s", strerror(errno));
        return ERR_FORK;
    }
    pid = child;
    is_suspended = false;
    return 0;
}

int TASK::set_up_env_vars(char*** env, int n) {
    if (n < 0) n = 0;
    if ((size_t)n > setenv_entries.size()) n = (int)setenv_entries.size();
    size_t inherited = 0;
    if (inherit_environment) {
        while (environ && environ[inherited]) inherited++;
    }
    char** v = static_cast<char**>(calloc(inherited + (size_t)n + 1, sizeof(char*)));
    if (!v) {
        *env = nullptr;
        return 0;
    }
    size_t count = 0;
    // The wrapper's variables first, each unless an entry sets the same name.
    for (size_t i = 0; i < inherited; i++) {
        const char* var = environ[i];
        const char* eq = strchr(var, '=');
        size_t name_len = eq ? (size_t)(eq - var) : strlen(var);
        bool replaced = false;
        for (int k = 0; k < n && !replaced; k++) {
            const std::string& e = setenv_entries[(size_t)k];
            replaced = e.size() > name_len && e.compare(0, name_len, var, name_len) == 0 &&
                       e[name_len] == '=';
        }
        if (!replaced) v[count++] = const_cast<char*>(var);
    }
    for (int k = 0; k < n; k++) v[count++] = const_cast<char*>(setenv_entries[(size_t)k].c_str());
    *env = v;
    return (int)count;
}

bool TASK::poll(Job& job, int& status) {
    int wstatus = 0;
    pid_t r;
    if (pid <= 0) {
        // waitpid(0) or waitpid(-1) would reap some other child.
        r = -1;
        errno = ECHILD;
    } else {
        // Every ended child of the wrapper is reaped here, the task's
        // process with the orphans it adopted, so none lingers as a zombie.
        job.family.reap();
        if (job.family.take_status(pid, wstatus)) {
            r = pid;
        } else {
            do {
                r = waitpid(pid, &wstatus, WNOHANG);
            } while (r < 0 && errno == EINTR);
        }
    }
    if (r == 0) {
        job.family.refresh();  // keeps the family's sessions recorded
        return false;
    }
    if (r < 0) {
        // The task's end cannot be known; never take it for success.
        zelta_log("waitpid() for task process %d failed: %s", pid, strerror(errno));
        wstatus = -1;
    }
    status = wstatus;
    // The family's count, user and system time, as the samples are: the
    // task's processes and what ran beside them since it started, each
    // counted once.
    end_cpu_time = job.family.cpu_seconds() - family_cpu_at_start;
    if (end_cpu_time < peak_cpu_time) end_cpu_time = peak_cpu_time;
    return true;
}

double TASK::cpu_time(Job& job) {
    double x = job.family.cpu_seconds() - family_cpu_at_start;
    if (x > peak_cpu_time) peak_cpu_time = x;
    return peak_cpu_time;
}

double TASK::fraction_done() {
    if (fraction_done_filename.empty()) return 0;
    // Only a regular file is read, and the open never waits: a FIFO would
    // block it until a writer came, and a device such as /dev/zero would
    // never reach its end. Either would stop the poll loop. A link in the
    // slot is not followed: what it names is not the task's to show.
    int fd = open_slot_file_read(fraction_done_filename);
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
    std::string why;
    // The file itself, never what a link in the slot names.
    bool found = checkpoint_filename[0] == '/'
                     ? stat(checkpoint_filename.c_str(), &st) == 0
                     : slot_lstat(AT_FDCWD, checkpoint_filename.c_str(), st, why) == 0 &&
                           S_ISREG(st.st_mode);
    if (!found) return false;
    bool changed = !checkpoint_unchecked && st.st_mtime != checkpoint_mtime;
    checkpoint_unchecked = false;
    checkpoint_mtime = st.st_mtime;
    return changed;
}

void run_log_begin(Job& job, double started, int total, int completed) {
    job.run.started = started;
    job.run.total = total;
    job.run.completed = completed;
}

void run_log_task_completed(Job& job) { job.run.completed++; }

// What the job used in this run, one line before the closing one.
static void run_log_usage(Job& job) {
    FamilyUsage u = job.family.usage();
    double disk = 0;
    dir_disk_usage(".", disk);
    zelta_log(
        "used: %.1f cores at most (%.1f on average) with --nthreads %d; peak memory %.0f MB; "
        "slot %.0f MB on disk",
        u.peak_cores, u.average_cores, job.nthreads, u.peak_memory / 1048576.0, disk / 1048576.0);
}

static std::string slot_dir() {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? cwd : "";
}

std::string slot_cgroup_name() {
    std::string slot = slot_dir();
    return slot.empty() ? "" : cgroup_name_for_slot(slot);
}

void open_family_backend(Job& job) {
    std::string slot = slot_dir();
    std::string why;
    if (job.no_cgroup) {
        why = "<no_cgroup/> in job.xml";
    } else if (slot.empty()) {
        why = "the slot directory's path cannot be read";
    } else if (job.family.open_cgroup(slot, why) == 0) {
        zelta_log("process family: the cgroup %s holds the job's processes",
                  job.family.cgroup_path().c_str());
    }
    if (!job.family.uses_cgroup()) {
        zelta_log("process family: the walk of the kernel's process lists (no cgroup: %s)",
                  why.c_str());
    }
    // Once per run, beside the choice above: what else the kernel lacks.
    for (const std::string& line : kernel_fallback_lines()) zelta_log("%s", line.c_str());
}

void run_log_end(Job& job, int status, const char* meaning, double job_cpu) {
    run_log_usage(job);
    zelta_log(
        "run ended: %d of %d tasks completed, job CPU time %.2f s, elapsed %.1f s, "
        "exit status %d (%s)",
        job.run.completed, job.run.total, job_cpu, monotonic_seconds() - job.run.started, status,
        meaning);
}

// SIGCONT (resume) or SIGSTOP to the task's process, or to every member of
// the job's family for a multi-process task; one line in the run log.
static void suspend_or_resume_task(Job& job, TASK& task, bool resume) {
    const char* what = resume ? "resume requested" : "suspend requested";
    if (task.multi_process) {
        int n = resume ? job.family.continue_all() : job.family.stop_all();
        zelta_log("%s: %s %d processes of the job", what, resume ? "continued" : "stopped", n);
    } else {
        job.family.signal(task.pid, resume ? SIGCONT : SIGSTOP);
        job.family.refresh();
        int others = 0;
        for (const FamilyMember& m : job.family.members()) {
            if (m.id.pid == task.pid || m.state == 'Z' || m.state == 'X') continue;
            bool is_daemon = false;
            for (const TASK& d : job.daemons) is_daemon = is_daemon || d.pid == m.id.pid;
            if (!is_daemon) others++;
        }
        if (resume || others == 0) {
            zelta_log("%s: %s the task's process", what, resume ? "continued" : "stopped");
        } else {
            zelta_log(
                "%s: stopped the task's process; its %d other processes keep running "
                "(the task has no <multi_process/> in job.xml)",
                what, others);
        }
    }
    task.is_suspended = !resume;
}

void TASK::stop(Job& job) { suspend_or_resume_task(job, *this, false); }

void TASK::resume(Job& job) { suspend_or_resume_task(job, *this, true); }

// The family has gone for good: nothing is left to record or to guard.
static void family_gone(Job& job) {
    job.family.remove_record();
    job.family.stop_guard();
}

void TASK::kill(Job& job) {
    kill_daemons(job);
    if (job.family.end(pid) == 0) family_gone(job);
}

void end_leftover_processes(Job& job) {
    // Processes a task left behind (a double fork, a setsid child) were adopted
    // by the wrapper; they must not run on after the job, writing into the
    // slot while it is packed or beside a restarted job.
    if (job.family.end(0) == 0) family_gone(job);
}

int start_daemons(Job& job, int argc, char** argv) {
    for (TASK& d : job.daemons) {
        int r = d.run(job, argc, argv);
        if (r) return r;
    }
    return 0;
}

void kill_daemons(Job& job) {
    for (const TASK& d : job.daemons) {
        if (d.pid <= 0) continue;
        job.family.signal(d.pid, SIGTERM);
        job.family.signal(d.pid, SIGCONT);
    }
}

std::string stop_reason(const ZELTA_STATUS& s) {
    if (s.heartbeat_lost) return "client lost (no heartbeat)";
    if (s.quit_requested) return "quit requested";
    if (s.abort_requested) return "abort requested";
    int sig = wakeup_stop_signal();
    return sig ? std::string(stop_signal_name(sig)) + " received" : "";
}

bool poll_zelta_messages(Job& job, TASK& task) {
    ZELTA_STATUS status;
    zelta_get_status(&status);
    // A stop signal to the wrapper (a service stop, a closed terminal's
    // SIGINT) ends the job as a quit does: the task may save its state.
    int stop_signal = wakeup_stop_signal();
    std::string reason = stop_reason(status);
    if (!reason.empty()) {
        const char* why = reason.c_str();
        double t0 = monotonic_seconds();
        double job_cpu = task.base_cpu_time + task.cpu_time(job);
        task.kill(job);
        zelta_log(
            "%s: sent SIGTERM to %d processes of the job, SIGKILL to %d after the grace "
            "period; all gone in %.1f s",
            why, job.family.last_terminated(), job.family.last_killed(), monotonic_seconds() - t0);
        run_log_end(job, stop_signal ? 128 + stop_signal : 0,
                    (std::string(why) + "; the checkpoint stays for a restart").c_str(), job_cpu);
        return true;
    }
    if (status.suspended) {
        if (!task.is_suspended) {
            task.stop(job);
        } else if (task.multi_process) {
            // The poll has just walked the family: a process that escaped
            // the stop must not run on while the job is suspended.
            int n = job.family.stop_stragglers();
            if (n > 0) zelta_log("suspended: stopped %d more processes of the job", n);
        }
    } else {
        if (task.is_suspended) task.resume(job);
    }
    return false;
}
