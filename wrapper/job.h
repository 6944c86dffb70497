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

#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "lib/process_family.h"
#include "lib/slot_file.h"
#include "runtime/init_data.h"
#include "wrapper/anchor.h"
#include "wrapper/archives.h"
#include "wrapper/task.h"

// Size of the buffers that hold the values of exec_dir, setenv and
// command_line while their macros are substituted.
constexpr int JOB_VALUE_LEN = 8192;

// The wrapper's checkpoint file, and the temporary file it is written
// through so that a crash never leaves a torn checkpoint.
constexpr const char* CHECKPOINT_FILENAME = "wrapper_checkpoint.txt";
constexpr const char* CHECKPOINT_TEMP_FILENAME = "wrapper_checkpoint_temp.txt";

// The sessions of the job's processes (lib/process_family.h), for the job
// to read; the restart that ends what an earlier run left running reads the
// anchor's copy (wrapper/anchor.h), or this one only where there is no anchor.
constexpr const char* FAMILY_RECORD_FILENAME = "wrapper_family.txt";

// What the run log's closing line reports.
struct RunRecord {
    double started = 0;  // monotonic_seconds() when the wrapper started
    int total = 0;       // tasks of the job
    int completed = 0;   // tasks completed, those of earlier runs included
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
    // The job's processes: every task and daemon and all they start. main
    // names its record and starts its guard before anything else; it lives
    // until the process ends.
    ProcessFamily family;
    // The records outside the slot that a restart relies on: opened and read
    // (or written) as job.xml is read, removed when the job ends for good.
    JobAnchor anchor;
    // Set by run_log_begin, counted on by run_log_task_completed.
    RunRecord run;
};

// The most job.xml may hold.
constexpr size_t JOB_FILE_MAX_BYTES = SLOT_CLIENT_FILE_MAX_BYTES;

// Reads the job description at `path` whole (the slot's job.xml, the target
// of the client's soft link or symbolic link, or the copy kept outside the
// slot): links are followed, since the client may lay job.xml out as one
// and a restart runs the kept copy, not the slot's; but only a regular file
// of at most JOB_FILE_MAX_BYTES is read, and the open never waits (a FIFO)
// or acts on a device. 0; ERR_FOPEN when it is missing or cannot be read;
// ERR_SLOT_FILE when it is refused; `why` says which.
int read_job_description(const std::string& path, std::string& text, std::string& why);

// Reads the job file at `path` into job.tasks, job.daemons, job.no_cgroup and
// job.archives. Returns 0, ERR_FOPEN (cannot be opened), ERR_XML_PARSE
// (malformed) or ERR_ENDS_WRAPPER (an output pattern that does not compile;
// the wrapper then ends with status 1). Nothing is written: what the reader
// has to say comes back in `messages`, in order, for the caller to log
// (zelta_log_lines) or to show.
int parse_job_file(const char* path, Job& job, std::vector<LogLine>& messages);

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

// Reads "wrapper_checkpoint.txt" (lib/slot_file.h: a regular file of one
// link, reached through no link, at most SLOT_RECORD_MAX_BYTES). Returns
// ERR_FOPEN when there is no such file; ERR_SLOT_FILE, after its line, when
// something else has its name (the slot is damaged; nothing was read);
// otherwise 0, with 0 and 0.0 when its content cannot be read.
int read_checkpoint(int& ntasks_completed, double& cpu);

// Replaces "wrapper_checkpoint.txt" atomically (temporary file created new,
// fsync, rename) inside a critical section and reports the checkpoint to
// the runtime. 0; a checkpoint that cannot be written is left as it was,
// with the error of write_file_atomically and the reason in `why` (a full
// disk, say), for the caller to report and try again. ERR_SLOT_FILE (a
// directory in the temporary file's place) has its line written once.
int write_checkpoint(int ntasks_completed, double cpu, std::string* why = nullptr);

// Sets job.nthreads from "--nthreads N" among the wrapper's arguments.
void parse_wrapper_args(int argc, char** argv, Job& job);

#endif
