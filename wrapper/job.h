// The job description and the wrapper's own checkpoint file.
//
// A job is the ordered list of tasks of "job.xml"; tasks marked as daemons run
// beside the others for the whole job. The checkpoint file
// "wrapper_checkpoint.txt" records how many tasks have completed and the CPU
// time used so far, so that a restarted wrapper skips the completed tasks.
//
// Everything here runs on the main thread.
#ifndef ZELTA_WRAPPER_JOB_H
#define ZELTA_WRAPPER_JOB_H

#include <ctime>
#include <string>
#include <vector>

#include "runtime/init_data.h"
#include "wrapper/archives.h"

struct XML_PARSER;
struct Job;

// Size of the buffers that hold the values of exec_dir, setenv and
// command_line while their macros are substituted.
constexpr int JOB_VALUE_LEN = 8192;

// The wrapper's checkpoint file, and the temporary file it is written
// through so that a crash never leaves a torn checkpoint.
constexpr const char* CHECKPOINT_FILENAME = "wrapper_checkpoint.txt";
constexpr const char* CHECKPOINT_TEMP_FILENAME = "wrapper_checkpoint_temp.txt";

// The sessions of the job's processes, so that a restarted wrapper can end
// what an earlier run left running (lib/process_family.h).
constexpr const char* FAMILY_RECORD_FILENAME = "wrapper_family.txt";

// One task of the job. A plain copyable record: built on the stack while
// job.xml is read, filled by parse(), and copied into `tasks` or `daemons`.
// The first fourteen fields are configuration from job.xml; the rest is
// run-time state (see task.h for the operations on the task's process).
struct TASK {
    std::string application;                  // logical name or path; may begin with $PROJECT_DIR
    std::string exec_dir;                     // directory the process starts in; empty: the slot
    std::vector<std::string> setenv_entries;  // NAME=VALUE; non-empty: the whole environment,
                                              // unless inherit_environment
    std::string stdin_filename;               // logical names of the task's streams
    std::string stdout_filename;              // (output and error are appended to)
    std::string stderr_filename;
    std::string checkpoint_filename;     // plain name; a new mtime means a checkpoint
    std::string fraction_done_filename;  // plain name; the task writes its progress there
    std::string command_line;  // the task's arguments, split as a shell would (quotes group)
    double weight = 1.0;       // share of the job's work, relative to other tasks;
                               // finite and not negative once parse() returned 0
    bool daemon = false;       // runs beside the others; never waited for
    bool append_cmdline_args = false;  // the wrapper's own arguments go after command_line
    bool multi_process = false;        // suspend/resume act on all of the wrapper's descendants
    bool inherit_environment = false;  // setenv entries add to (and override) the wrapper's own
    // <sandbox/>: the task runs confined (lib/sandbox.h) to its slot, its
    // project and program, and the system's own files; <sandbox_network/>
    // leaves it TCP; each <sandbox_read> adds a hierarchy to read and execute
    // (absolute; a relative path and the root are refused while parsing).
    bool sandbox = false;
    bool sandbox_network = false;
    std::vector<std::string> sandbox_read;

    double peak_cpu_time = 0;          // highest CPU time of the process tree seen so far
    double end_cpu_time = 0;           // CPU time of the task once its process has ended
    double base_cpu_time = 0;          // CPU time of the job before this task started
    bool is_suspended = false;         // the driver has stopped the task's process(es)
    int pid = 0;                       // 0 before run(), -1 when the process could not be created
    time_t checkpoint_mtime = 0;       // mtime of the checkpoint file at the last check
    double children_cpu_at_start = 0;  // user CPU of waited-for children before the fork
    double family_cpu_at_start = 0;    // CPU time of the job's family before the fork
    bool checkpoint_unchecked = true;  // no check has found the checkpoint file yet

    // Reads one <task> element; called right after its start tag was read.
    // Returns 0, or ERR_XML_PARSE when the input ends inside the element.
    // Values go through macro_substitute with the job's figures.
    int parse(XML_PARSER& xp, const Job& job);

    // Task process control (task.cpp).
    int run(const Job& job, int argc, char** argv);
    bool poll(int& status);
    void stop(const Job& job);
    void resume(const Job& job);
    void kill(const Job& job);
    double cpu_time();
    double fraction_done();
    bool has_checkpointed();
    // The task's environment vector: the first n setenv entries, or, with
    // inherit_environment, the wrapper's own environment with those entries
    // added (an entry replaces a variable of the same name). The vector is
    // one allocation to free(); its strings belong to the task and to the
    // process environment. Returns the number of strings in it.
    int set_up_env_vars(char*** env, int n);
};

// The driver's state: one record that main owns for the whole process and
// passes down to what needs it. Every field is written and read on the main
// thread only (the runtime's timer thread never sees it).
struct Job {
    // --nthreads: set by parse_wrapper_args before job.xml is read (it
    // replaces $NTHREADS there); read by packing and the run log.
    int nthreads = 1;
    // <no_cgroup/>: the family is walked, never put in a cgroup. Set by
    // parse_job_file, read once by open_family_backend.
    bool no_cgroup = false;
    // Ordinary tasks and daemon tasks, each in document order. Their
    // configuration is set by parse_job_file; their run-time fields change
    // while they run, until the process ends.
    std::vector<TASK> tasks;
    std::vector<TASK> daemons;
    // Input and output archives: set by parse_job_file, then only read.
    ArchiveSettings archives;
    // The driver's copy of the init data (project_dir), from the runtime
    // once it is initialised: empty while job.xml is read, so that
    // $PROJECT_DIR there becomes ".".
    APP_INIT_DATA aid;
};

// Reads the job file at `path` into job.tasks, job.daemons, job.no_cgroup and
// job.archives. Returns 0, ERR_FOPEN (cannot be opened), ERR_XML_PARSE
// (malformed) or ERR_ENDS_WRAPPER (an output pattern that does not compile,
// reported).
int parse_job_file(const char* path, Job& job);

// Replaces $PROJECT_DIR (job.aid.project_dir, "." when empty) and $NTHREADS
// (job.nthreads) in s, a buffer of `len` bytes.
void macro_substitute(const Job& job, char* s, int len = JOB_VALUE_LEN);

// Replaces every occurrence of pattern in s, a buffer of `len` bytes, in
// place. The search goes on after each inserted replacement, so a
// replacement that contains the pattern is inserted once per occurrence.
// A result that would not fit is cut to len - 1 characters, with a message.
void str_replace_all(char* s, const char* pattern, const char* replacement,
                     int len = JOB_VALUE_LEN);

// The job's fraction done at the end of each task of `tasks`: the weight of
// that task and the tasks before it over the total weight (a negative or
// non-finite weight counting as 0). The last entry is
// exactly 1 (all entries 0 when the weights add up to 0), and a total beyond
// the range of double (two weights of 1e308) still gives the right shares.
std::vector<double> task_end_fractions(const std::vector<TASK>& tasks);

// The job's fraction done while a task that takes the job from `start` to
// `end` is `f` done (f from 0 to 1): always within 0 to 1, never NaN.
double job_fraction(double start, double end, double f);

// Reads "wrapper_checkpoint.txt". Returns ERR_FOPEN when there is no such file;
// otherwise 0, with 0 and 0.0 when its content cannot be read.
int read_checkpoint(int& ntasks_completed, double& cpu);

// Replaces "wrapper_checkpoint.txt" atomically (temporary file, fsync,
// rename) inside a critical section and reports the checkpoint to the
// runtime. A checkpoint that cannot be written is skipped silently.
void write_checkpoint(int ntasks_completed, double cpu);

// Sets job.nthreads from "--nthreads N" among the wrapper's arguments.
void parse_wrapper_args(int argc, char** argv, Job& job);

#endif
