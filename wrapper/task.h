// Task process control: starting a task's process, noticing its end,
// measuring it, stopping, resuming and killing it, and daemons.
//
// All of this runs on the main thread.
//
//   TASK::run(job, argc, argv) starts the process (argc/argv are the
//                           wrapper's, job.aid.project_dir for $PROJECT_DIR);
//                           0, ERR_FORK when no process could be created,
//                           ERR_EXEC when its sandbox cannot be prepared, or
//                           ERR_ENDS_WRAPPER when the program is missing or
//                           its name too long (reported).
//   TASK::poll(job, status) true once the process has ended; status is then
//                           its wait status (nonzero when the wait failed).
//   TASK::cpu_time(job)     CPU time of the process tree, never decreasing.
//   TASK::fraction_done()   the last number in the fraction-done file, 0..1.
//   TASK::has_checkpointed() true when the checkpoint file's mtime changed.
//   TASK::stop/resume/kill(job) SIGSTOP / SIGCONT / the daemons and the tree
//                           (job.daemons are not counted as the task's).
#ifndef ZELTA_WRAPPER_TASK_H
#define ZELTA_WRAPPER_TASK_H

#include <ctime>
#include <string>
#include <vector>

#include "runtime/zelta_options.h"
#include "wrapper/task_config.h"

struct Job;

// The argument vector of a task: the path, at most this many arguments, and
// the closing null pointer.
constexpr int TASK_MAX_ARGS = 254;
// The command line is split from a copy of this size.
constexpr int TASK_CMDLINE_LEN = 4096;

// One task of the job: what job.xml says of it and, once run() has started
// it, its process. Copied into Job::tasks or Job::daemons before it runs.
struct TASK : TaskConfig {
    double peak_cpu_time = 0;          // highest CPU time of the process tree seen so far
    double end_cpu_time = 0;           // CPU time of the task once its process has ended
    double base_cpu_time = 0;          // CPU time of the job before this task started
    bool is_suspended = false;         // the driver has stopped the task's process(es)
    int pid = 0;                       // 0 before run(), -1 when the process could not be created
    time_t checkpoint_mtime = 0;       // mtime of the checkpoint file at the last check
    double children_cpu_at_start = 0;  // user CPU of waited-for children before the fork
    double family_cpu_at_start = 0;    // CPU time of the job's family before the fork
    bool checkpoint_unchecked = true;  // no check has found the checkpoint file yet

    int run(Job& job, int argc, char** argv);
    bool poll(Job& job, int& status);
    void stop(Job& job);
    void resume(Job& job);
    void kill(Job& job);
    double cpu_time(Job& job);
    double fraction_done();
    bool has_checkpointed();
    // The task's environment vector: the first n setenv entries, or, with
    // inherit_environment, the wrapper's own environment with those entries
    // added (an entry replaces a variable of the same name). The vector is
    // one allocation to free(); its strings belong to the task and to the
    // process environment. Returns the number of strings in it.
    int set_up_env_vars(char*** env, int n);
};

// The environment of a confined task: env (null-terminated) with HOME and
// TMPDIR set to tmpdir (entries of those names replaced), and
// -Djava.io.tmpdir=tmpdir at the end of JAVA_TOOL_OPTIONS (which is set when
// env has none; a later -D wins in the JVM): Java takes its temporary
// directory from that property, not from TMPDIR. A path with blanks is
// quoted for the JVM's splitting.
std::vector<std::string> confined_environment(char* const* env, const std::string& tmpdir);

// Starts every daemon of job.daemons, in order; returns the first nonzero
// result of run() (ERR_ENDS_WRAPPER as it is).
int start_daemons(Job& job, int argc, char** argv);

// SIGTERM (each followed by SIGCONT) to every daemon of job.daemons whose
// process is still there. Does not wait.
void kill_daemons(Job& job);

// Ends what is left of the job's family once its tasks are over (what the
// tasks left behind, the daemons): SIGTERM and SIGCONT to all at once, SIGKILL
// after a grace period. Returns once the family is gone.
void end_leftover_processes(Job& job);

// The run log: the closing line of a run in stderr.txt. run_log_begin once
// at the start (the wrapper's start time, the job's tasks, those completed
// by earlier runs; --nthreads is job.nthreads); run_log_task_completed after each task's end;
// run_log_end right before the process ends, with the exit status, what it
// means and the job's CPU time.
//
// run_log_end writes, before the closing line, what the job used: "used: %.1f
// cores at most (%.1f on average) with --nthreads %d; peak memory %.0f MB;
// slot %.0f MB on disk" (MB of 2^20 bytes). Other programs read that line.
void run_log_begin(Job& job, double started, int total, int completed);
void run_log_task_completed(Job& job);
void run_log_end(Job& job, int status, const char* meaning, double job_cpu);

// Chooses how job.family is held: its cgroup where one can be made (not with
// job.no_cgroup: <no_cgroup/> in job.xml), else the walk; one run-log line
// says which and why. Once the slot's lock is held and an earlier run's
// family has ended.
void open_family_backend(Job& job);
// The name of this slot's cgroup (for an earlier run's clean-up); "" when the
// slot directory's path cannot be read.
std::string slot_cgroup_name();

// Why the job is to stop now, "" when it is not: "client lost (no
// heartbeat)", "quit requested", "abort requested" (from the client's
// control state s), or "SIGTERM received" and the like (a stop signal to the
// wrapper, lib/wakeup.h).
std::string stop_reason(const ZELTA_STATUS& s);

// Applies the client's control state to the task: stop or resume it, or,
// after a quit, an abort, a lost heartbeat or a stop signal, kill it, write
// the run log's closing line and return true: the process is then to end
// with status 0 (128 + the signal after a stop signal; the checkpoint stays
// for a restart). False otherwise.
bool poll_zelta_messages(Job& job, TASK& task);

#endif
