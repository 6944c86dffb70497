// zelta_sim --batch DIR: many jobs under the client simulator at once, as a
// parameter sweep needs them. Every subdirectory of DIR that holds a job.xml
// is one job; each runs in a fresh slot of its own, driven by a simulator
// session of its own (this program run again with --job and --slot, so that
// every job sees the client exactly as a single run does), a given number of
// them at a time. A live line counts the jobs done, running and failed; at the
// end one table sums up each job: its exit status and what it means, elapsed
// and CPU time, the cores and peak memory its run log reports, and the size of
// its output archive. No process of a job outlives it: after each session
// the batch waits for the processes working in the job's slot to end, and
// ends any that stay.
#ifndef ZELTA_TOOLS_BATCH_H
#define ZELTA_TOOLS_BATCH_H

#include <string>
#include <vector>

struct BatchOptions {
    std::string dir;        // the batch: its subdirectories holding job.xml are the jobs
    int slots = 0;          // jobs at once; 0: the cores divided by --nthreads
    std::string csv;        // when set, the summary is also written here as CSV
    std::string slots_dir;  // the jobs' slots are made below it (default: a new
                            // directory under ./slots/); it must not hold them yet
    // The simulator's options given to every job's session (--at, --timeout,
    // --restarts, --wrapper ...), in their order, "--" and the wrapper's
    // arguments included.
    std::vector<std::string> session_args;
    std::vector<std::string> wrapper_args;  // those after "--" (for --nthreads)
};

// Runs the batch and prints its summary. Returns 0 when every job completed,
// 1 when one did not, 2 when the batch could not run (no jobs, no slots).
int run_batch(const BatchOptions& options);

// What one job's run log (stderr.txt) reports of its last run; a figure is
// negative when its line is absent.
struct JobRunLog {
    double cpu = -1;         // "run ended: ... job CPU time C s ..."
    double cores_peak = -1;  // "used: P cores at most (A on average) ..."
    double cores_average = -1;
    double peak_memory_mb = -1;   // "... peak memory M MB ..."
    std::string app_exit_status;  // "0x300" from "app exit status: 0x300"
};

// Reads those figures from the text of a run log: for each, its last line.
JobRunLog read_job_run_log(const std::string& text);

#endif
