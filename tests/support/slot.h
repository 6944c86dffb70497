// Helpers shared by the tests: temporary slot directories, files, running a
// program with a deadline, and waiting for a condition with a deadline.
#ifndef ZELTA_TESTS_SUPPORT_SLOT_H
#define ZELTA_TESTS_SUPPORT_SLOT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zt {

// Paths of the built programs.
std::string wrapper_path();
std::string sim_path();                             // the client simulator
std::string test_program(const std::string& name);  // tests/programs/<name>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
struct TempDir {
    std::string dir;
    explicit TempDir(const char* prefix = "zelta-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// A slot directory as the client prepares one.
struct Slot : TempDir {
    Slot() : TempDir("zelta-slot") {}
    void write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const;  // "" when missing
    bool exists(const std::string& name) const;
    // Writes an executable /bin/sh script.
    void write_script(const std::string& name, const std::string& body) const;
};

bool write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);  // "" when missing
bool file_exists(const std::string& path);
void remove_tree(const std::string& path);

// True when text is one whole line of the wrapper's checkpoint file: two
// numbers that the file's format ("%d %f\n") gives back unchanged.
bool whole_checkpoint_line(const std::string& text);

struct RunResult {
    bool exited = false;     // ended through exit
    int exit_code = -1;      // its status when exited
    int signal = 0;          // the signal that ended it, else 0
    bool timed_out = false;  // killed by the deadline
    double seconds = 0;      // wall time
};

// Starts argv[0] (a path) in dir with standard output and error sent to the
// given files ("" keeps the test's own; "/dev/null" discards). Returns the pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& dir,
            const std::string& out_path = "/dev/null", const std::string& err_path = "",
            const std::vector<std::string>* env = nullptr);
// Waits for pid; past timeout_s it is killed with SIGKILL and timed_out is set.
RunResult wait_child(pid_t pid, double timeout_s);
// spawn + wait_child.
RunResult run(const std::vector<std::string>& argv, const std::string& dir, double timeout_s,
              const std::string& out_path = "/dev/null", const std::string& err_path = "");

// The scheduling state letter of a process ('R', 'S', 'T', 'Z', ...) from
// /proc/<pid>/stat, or 0 when there is no such process.
char process_state(pid_t pid);
// True when pid is stopped: by a signal ('T'), or its cgroup of the unified
// hierarchy is frozen (the family's cgroup backend stops so).
bool process_stopped(pid_t pid);
// True when this process may make a cgroup below its own in the unified
// hierarchy (as the wrapper's cgroup backend does); tried once.
bool can_make_cgroup();
// The path of the slot's cgroup when one is there (the wrapper's cgroup is
// below the test's own), "" when none is.
std::string job_cgroups_of(const std::string& slot_dir);
// True when pid has ended: no such process, or one not yet reaped ('Z').
bool process_gone(pid_t pid);

// Runs a shell command in dir, killed past timeout_s; its exit status (-1
// when it did not exit), its standard output in *out when out is given.
int sh(const std::string& dir, const std::string& cmd, std::string* out = nullptr,
       double timeout_s = 120);

// What a run of the built wrapper in a slot left behind.
struct WrapperRun {
    RunResult run;
    std::string out;  // the wrapper's standard output
    std::string err;  // its own standard error, then the slot's stderr.txt
};
// Runs the wrapper with args in slot (its streams go to files of the slot,
// read and removed afterwards); past timeout_s it is killed.
WrapperRun run_wrapper_in(const Slot& slot, const std::vector<std::string>& args = {},
                          double timeout_s = 60);

// job.xml text: a <task> element around body, and a <job_desc> element
// around the given tasks (and any other elements), each on lines of its own.
std::string task_xml(const std::string& body);
std::string job_xml(const std::string& tasks);

// Polls cond every step_s until it holds (true) or timeout_s passes (false).
bool wait_for(const std::function<bool()>& cond, double timeout_s, double step_s = 0.01);

double now();  // wall clock, seconds

// The cores this process may run on: the CPUs of its affinity mask (as
// taskset or a container's cpuset leaves them), not the machine's online
// count. A test whose figures need busy processes side by side holds them
// to this, or skips with the count when it needs more.
int usable_cores();

}  // namespace zt

#endif
