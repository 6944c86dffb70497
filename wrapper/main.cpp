// The wrapper's entry point: the order of a job's life.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/process_family.h"
#include "lib/procinfo.h"
#include "lib/util.h"
#include "runtime/init_data.h"
#include "runtime/resolve_filename.h"
#include "runtime/zelta_api.h"
#include "wrapper/archives.h"
#include "wrapper/job.h"
#include "wrapper/task.h"

// The process ends here only (the runtime's own ends aside: zelta_finish and
// the like). A failure below main that was reported already comes back as
// ERR_ENDS_WRAPPER and ends the process with status 1 at once; packing's
// failure comes back as its exit status.
int main(int argc, char** argv) {
    const double started = dtime();
    // The guard is a copy of this process that outlives it to end the job's
    // processes after a crash or a kill; it is made while the process has a
    // single thread (the runtime's timer thread comes later).
    // The driver's state (see Job), passed down to what needs it. Static: it
    // lives until the process ends, whichever call ends it.
    static Job job;
    job.family.set_record_path(FAMILY_RECORD_FILENAME);
    job.family.start_guard();
    parse_wrapper_args(argc, argv, job);

    char job_path[1024];
    zelta_resolve_filename("job.xml", job_path, sizeof(job_path));
    std::vector<LogLine> messages;
    int retval = parse_job_file(job_path, job, messages);
    zelta_log_lines(messages);
    if (retval == ERR_ENDS_WRAPPER) return 1;
    if (retval) {
        zelta_log_plain("can't parse job file: %d", retval);
        zelta_finish(retval);
    }

    if (do_unzip_inputs(job.archives)) return 1;

    int ntasks_completed;
    double checkpoint_cpu_time;
    bool first_start = read_checkpoint(ntasks_completed, checkpoint_cpu_time) != 0;
    // A job with an output archive makes its initial file list on its first
    // start, after the first checkpoint. A wrapper killed between the two
    // leaves a checkpoint without the list; no task has run yet then, so the
    // list is made on the restart (without it the inputs would be packed).
    if (!job.archives.zip_filename.empty() &&
        (first_start || (ntasks_completed == 0 && !zelta_file_exists("initial_file_list")))) {
        if (first_start) write_checkpoint(0, 0.0);
        if (get_initial_file_list()) return 1;
    }

    // The runtime only records the client's requests; the driver acts on
    // them (poll_zelta_messages) and sends every status message itself.
    ZELTA_OPTIONS options;
    memset(&options, 0, sizeof(options));
    options.is_main_program = 1;
    options.watch_heartbeat = 1;
    options.take_control_msgs = 1;
    zelta_init_options(&options);

    zelta_log_plain("wrapper: starting");

    zelta_get_init_data(job.aid);

    std::vector<TASK>& tasks = job.tasks;
    if ((int)tasks.size() < ntasks_completed) {
        zelta_log_plain("Checkpoint file: ntasks_completed too large: %d > %d", ntasks_completed,
                        (int)tasks.size());
        zelta_finish(1);
    }

    run_log_begin(job, started, (int)tasks.size(), ntasks_completed);

    std::vector<double> end_fractions = task_end_fractions(tasks);

    // With the slot's lock held, no other wrapper runs here: whatever an
    // earlier run left (its guard killed with it) is ended before anything
    // starts, so no task ever runs beside an old copy of itself.
    int ended = end_earlier_family(FAMILY_RECORD_FILENAME, slot_cgroup_name());
    if (ended > 0) {
        zelta_log("ended %d processes left running by an earlier run", ended);
    }
    open_family_backend(job);
    become_subreaper();

    retval = start_daemons(job, argc, argv);
    if (retval == ERR_ENDS_WRAPPER) return 1;
    if (retval) {
        zelta_log_plain("start_daemons(): %d", retval);
        kill_daemons(job);
        zelta_finish(retval);
    }

    for (int i = 0; i < (int)tasks.size(); i++) {
        TASK& task = tasks[(size_t)i];
        if (i < ntasks_completed) continue;
        // The tasks before this one (done in this run or an earlier one)
        // count whole; a job whose weights add up to 0 reports 0.
        double frac_start = i > 0 ? end_fractions[(size_t)i - 1] : 0.0;
        double frac_end = end_fractions[(size_t)i];
        double cpu = 0;
        task.base_cpu_time = checkpoint_cpu_time;
        retval = task.run(job, argc, argv);
        if (retval == ERR_ENDS_WRAPPER) return 1;
        if (retval) zelta_finish(retval);

        for (;;) {
            int status;
            if (task.poll(job, status)) {
                if (status) {
                    zelta_log_plain("app exit status: 0x%x", status);
                    kill_daemons(job);
                    end_leftover_processes(job);
                    char meaning[64];
                    snprintf(meaning, sizeof meaning, "task %d failed with wait status 0x%x", i + 1,
                             status);
                    run_log_end(job, 195, meaning, task.base_cpu_time + task.end_cpu_time);
                    zelta_finish(195);
                }
                run_log_task_completed(job);
                checkpoint_cpu_time = task.base_cpu_time + task.end_cpu_time;
                zelta_report_app_status(checkpoint_cpu_time, checkpoint_cpu_time,
                                        job_fraction(frac_start, frac_end, 1.0));
                write_checkpoint(i + 1, checkpoint_cpu_time);
                break;
            }
            if (poll_zelta_messages(job, task)) return 0;
            double f = task.fraction_done();
            // Every poll: the family's figure costs one cpu.stat read or the
            // walk the poll has made already.
            cpu = task.cpu_time(job);
            zelta_report_app_status(task.base_cpu_time + cpu, checkpoint_cpu_time,
                                    job_fraction(frac_start, frac_end, f));
            if (task.has_checkpointed()) {
                cpu = task.cpu_time(job);
                checkpoint_cpu_time = task.base_cpu_time + cpu;
                write_checkpoint(i, checkpoint_cpu_time);
            }
            job.family.sleep_watching(1.0);
        }
    }
    kill_daemons(job);
    end_leftover_processes(job);
    // The project's allotment of cores (--nthreads) is idle by now.
    retval = do_zip_outputs(job.archives, job.nthreads);
    if (retval > 0) {
        // Packing's status, at once: the runtime's finish steps must not run.
        fflush(nullptr);
        _exit(retval);
    }
    if (retval) return 1;
    run_log_end(job, 0, "every task completed", checkpoint_cpu_time);
    zelta_finish(0);
}
