// The job checker: reads a job directory's job.xml with the wrapper's own
// reader and reports the mistakes that otherwise show only when the job runs
// on volunteer machines, one finding per mistake with the element and a fix.
//
// check_job() is the static part (the file, its elements, the programs, and
// every file the tasks read: programs, stdin files, exec_dir directories,
// input archives, and file names in command lines that exist in the job
// directory under a slightly different name);
// check_trial_run() adds what a trial run of the job showed (the processes
// its tasks started, the new files the output patterns select). The checker
// changes the current directory while it reads a job and restores it; it
// uses the wrapper's global job state (tasks, daemons, archive settings), so
// one process checks one job at a time, on its main thread.
#ifndef ZELTA_TOOLS_JOB_CHECKER_H
#define ZELTA_TOOLS_JOB_CHECKER_H

#include <string>
#include <vector>

#include "wrapper/job.h"

// One mistake: where it is (an element, e.g. "task 2 (run.sh) <multi_process>"),
// what is wrong and how to fix it.
struct JobFinding {
    std::string where;
    std::string problem;
    std::string fix;
    // What a trial run can settle: "input:NAME" for an input file that an
    // earlier task may write (dropped when the trial run's slot holds it),
    // "path:I" for the PATH finding of task I's interpreter program (dropped
    // when the trial run saw the task start no process); "" otherwise.
    std::string settled_by_run = "";
};

// One <filename> pattern of <zip_output>, as the job gives it.
struct OutputPattern {
    std::string text;
    bool compiles = false;
};

// What the checker learned about a job.
struct JobCheck {
    std::string job_dir;                  // absolute
    std::string project_dir;              // what $PROJECT_DIR in <application> stands for
    bool readable = false;                // the wrapper could read job.xml (else: exit 2)
    std::vector<TASK> tasks;              // every task element, daemons included, in document order
    std::vector<std::string> task_names;  // "task 2 (run.sh)" for each of `tasks`
    std::vector<std::string> program_paths;  // the resolved program of each task ("" if none)
    std::vector<bool> program_is_script;     // the program is a script: a file that starts with #!
    std::vector<std::string> archive_names;  // what the input archives unpack (paths, directories)
    bool inputs_missing = false;  // an input nothing of the job provides: a run would fail
    std::string zip_filename;
    std::vector<OutputPattern> patterns;
    std::vector<JobFinding> findings;
};

// Checks job_dir/job.xml. project_dir may be empty (then the job directory).
// wrapper_args are the arguments the wrapper would get (for $NTHREADS).
// Returns 0 when clean, 1 with findings, 2 when the job cannot be read.
int check_job(const std::string& job_dir, const std::string& project_dir,
              const std::vector<std::string>& wrapper_args, JobCheck& check);

// A process seen below the wrapper during a trial run.
struct SeenProcess {
    int pid = 0;
    int task = -1;         // index in JobCheck::tasks of the task it belongs to
    bool is_task = false;  // it is the task's own process, not one it started
    std::string name;      // its command name
    double cpu = 0;        // the most CPU seconds seen
};

// What a trial run showed.
struct TrialRun {
    std::string slot_dir;
    std::vector<std::string> names_before;  // the slot's names before the wrapper started
    std::vector<SeenProcess> processes;
    int exit_status = 0;
    bool completed = false;  // the finish marker was left
    std::string output;      // what the wrapper (and tasks without stream files) printed
};

// Follows the wrapper's processes during a trial run: call sample() a few
// times a second while the wrapper runs.
struct ProcessWatcher {
    const JobCheck* check = nullptr;
    int wrapper_pid = 0;
    std::vector<SeenProcess>* seen = nullptr;
    size_t next_task = 0;  // tasks start in document order; daemons first
    int current_task = -1;

    void sample();
};

// CPU seconds a process below a task must use before the checker counts it
// as one that would keep computing while the task is suspended.
constexpr double CHILD_CPU_THRESHOLD = 0.3;

// What the job used in a trial run: the wrapper's "used:" line in stderr.txt.
struct RunUsage {
    double peak_cores = 0;
    double average_cores = 0;
    int nthreads = 1;
    double peak_memory_mb = 0;
    double disk_mb = 0;
};
// The last "used:" line in text; false when there is none.
bool parse_used_line(const std::string& text, RunUsage& u);

// A job is flagged for using too many cores when its peak exceeds
// nthreads * CORES_FLAG_FACTOR + CORES_FLAG_MARGIN (a short burst of a
// helper thread is no fault), and for memory above MEMORY_FLAG_MB.
constexpr double CORES_FLAG_FACTOR = 1.25;
constexpr double CORES_FLAG_MARGIN = 0.5;
constexpr double MEMORY_FLAG_MB = 2048;

// Prints the figures of the "used:" line and adds the findings on cores
// and memory.
void check_run_usage(const TrialRun& run, JobCheck& check, FILE* out);

// Adds the findings of a trial run to check.findings and writes, to out, the
// new files each output pattern would pack. Returns what check_job would.
int check_trial_run(const TrialRun& run, JobCheck& check, FILE* out);

// Writes the findings, one line each, and a closing line, to out.
void print_findings(const JobCheck& check, FILE* out);

// The exit status for the findings so far: 0, 1 or 2.
int check_status(const JobCheck& check);

#endif
