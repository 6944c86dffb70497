// The wrapper's entry point: the order of a job's life.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/process_family.h"
#include "lib/procinfo.h"
#include "lib/slot_file.h"
#include "lib/util.h"
#include "lib/version.h"
#include "lib/wakeup.h"
#include "regex/regexp.h"
#include "regex/regexp_memory.h"
#include "runtime/init_data.h"
#include "runtime/resolve_filename.h"
#include "runtime/zelta_api.h"
#include "wrapper/anchor.h"
#include "wrapper/archives.h"
#include "wrapper/job.h"
#include "wrapper/packing.h"
#include "wrapper/task.h"

namespace {

// How a step of the job's life leaves the run: the next step follows, or
// main ends the process in one of three ways with `status`.
struct Outcome {
    enum How {
        GO_ON,      // the next step
        RETURN,     // returned from main: a failure reported already (status 1), or the
                    // client's quit, abort or lost heartbeat (status 0)
        FINISH,     // through zelta_finish: the runtime's own end of the run
        EXIT_NOW,   // _exit at once: packing's status, before any finish step runs
        TEMPORARY,  // zelta_temporary_exit: the job is started again later (a full disk)
    } how = GO_ON;
    int status = 0;
};

const Outcome NEXT_STEP;
Outcome returning(int status) { return {Outcome::RETURN, status}; }
Outcome finishing(int status) { return {Outcome::FINISH, status}; }

// The client's quit, abort or lost heartbeat end the run with 0; a stop
// signal to the wrapper ends it the same way, with that signal's status.
Outcome stopping() {
    int sig = wakeup_stop_signal();
    return returning(sig ? 128 + sig : 0);
}

// Whether a stop signal came while a step that is not watched ran (job.xml,
// the input archives): the run then ends before the next step, as on a quit.
bool stop_signal_came() {
    int sig = wakeup_stop_signal();
    if (sig) {
        zelta_log("%s received; the checkpoint stays for a restart", stop_signal_name(sig));
    }
    return sig != 0;
}

// How long the client waits before it starts a job again that stopped for
// a full disk.
constexpr int NO_SPACE_RETRY_DELAY = 600;

// The job stops for now and the client starts it again later: nothing of it
// is lost, but nothing can go on until the slot's file system has room.
Outcome waiting_for_space() { return {Outcome::TEMPORARY, NO_SPACE_RETRY_DELAY}; }

// Where the job stands when its processes are about to start: the tasks
// earlier runs completed and the job's CPU time by then.
struct Progress {
    int ntasks_completed = 0;
    double checkpoint_cpu_time = 0;  // as the checkpoint file holds it
    // A checkpoint that could not be written yet: tried again at every poll,
    // and the next task waits for it, since without it a restart would run
    // the completed task again.
    bool owed = false;
    int owed_ntasks = 0;
    double owed_cpu = 0;
    double failing_since = -1;  // monotonic_seconds() of the first failed attempt, or -1
};

// A checkpoint that is not written for this long ends the run for now
// (a temporary exit): the client starts the job again later.
constexpr double CHECKPOINT_GIVE_UP_SECONDS = 600;

// The checkpoint to write: ntasks completed, cpu seconds.
void owe_checkpoint(Progress& p, int ntasks, double cpu) {
    p.owed = true;
    p.owed_ntasks = ntasks;
    p.owed_cpu = cpu;
}

// Writes the checkpoint owed, if any: 0 once nothing is owed; the error of
// write_checkpoint otherwise, its first failure in a row with a line.
int write_owed_checkpoint(Progress& p) {
    if (!p.owed) return 0;
    std::string why;
    int r = write_checkpoint(p.owed_ntasks, p.owed_cpu, &why);
    if (r == 0) {
        if (p.failing_since >= 0) {
            zelta_log("checkpoint written after %.0f s", monotonic_seconds() - p.failing_since);
        }
        p.checkpoint_cpu_time = p.owed_cpu;
        p.owed = false;
        p.failing_since = -1;
        return 0;
    }
    if (p.failing_since < 0) {
        p.failing_since = monotonic_seconds();
        zelta_log("checkpoint not written: %s; tried again every second", why.c_str());
    }
    return r;
}

// job.xml into job: the anchored copy when this start continues a job
// anchored earlier, else the slot's, anchored first (wrapper/anchor.h). Its
// messages go to the log.
Outcome read_job(Job& job) {
    char job_path[1024];
    zelta_resolve_filename("job.xml", job_path, sizeof(job_path));
    std::string path;
    if (choose_job_description(job.anchor, anchor_candidates(), job_path, path) != 0) {
        zelta_log_lines(job.anchor.start_lines);
        return returning(1);
    }
    if (job.anchor.is_open()) {
        job.family.set_trusted_record_path(job.anchor.path(ANCHOR_FAMILY_FILENAME));
    }
    std::vector<LogLine> messages;
    int retval = parse_job_file(path.c_str(), job, messages);
    zelta_log_lines(messages);
    if (retval == ERR_ENDS_WRAPPER) return returning(1);
    if (retval) {
        zelta_log_plain("can't parse job file: %d", retval);
        return finishing(retval);
    }
    return NEXT_STEP;
}

// True when the slot has an entry of that name, whatever it is (a link
// is not followed).
bool slot_entry_exists(const char* name) {
    struct stat st;
    std::string why;
    return slot_lstat(AT_FDCWD, name, st, why) == 0;
}

// The slot before the runtime starts: input archives unpacked, the
// checkpoint read (or its first one written), the initial file list made.
Outcome prepare_slot(Job& job, Progress& progress) {
    int unpacked = do_unzip_inputs(job.archives);
    if (unpacked == ERR_NO_SPACE) return waiting_for_space();  // reported, the archive kept
    if (unpacked) return returning(1);
    if (stop_signal_came()) return stopping();
    int checkpoint = read_checkpoint(progress.ntasks_completed, progress.checkpoint_cpu_time);
    if (checkpoint == ERR_SLOT_FILE) return returning(1);  // reported by the reader
    bool first_start = checkpoint != 0;
    // A job with an output archive makes its initial file list on its first
    // start, after the first checkpoint. A wrapper killed between the two
    // leaves a checkpoint without the list; no task has run yet then, so the
    // list is made on the restart (without it the inputs would be packed).
    if (!job.archives.zip_filename.empty() &&
        (first_start ||
         (progress.ntasks_completed == 0 && !slot_entry_exists("initial_file_list")))) {
        // Without the first checkpoint a restart would take the slot for a
        // first start and list the outputs of the tasks run meanwhile among
        // the initial files, which are never packed.
        std::string why;
        int written = first_start ? write_checkpoint(0, 0.0, &why) : 0;
        if (written == ERR_SLOT_FILE) return returning(1);  // reported
        if (written) {
            zelta_log("checkpoint not written: %s; the job stops until it can be", why.c_str());
            return waiting_for_space();
        }
        int listed = get_initial_file_list();
        if (listed == ERR_NO_SPACE) return waiting_for_space();  // reported
        if (listed) return returning(1);
    }
    return NEXT_STEP;
}

// The runtime, the init data and the run log's start.
Outcome start_runtime(Job& job, const Progress& progress, double started) {
    // The runtime only records the client's requests; the driver acts on
    // them (poll_zelta_messages) and sends every status message itself.
    ZELTA_OPTIONS options;
    memset(&options, 0, sizeof(options));
    options.is_main_program = 1;
    options.watch_heartbeat = 1;
    options.take_control_msgs = 1;
    // A run log or init data that is not a plain file of the slot (a link
    // out of it, a FIFO) is a damaged slot, reported by the runtime.
    if (zelta_init_options(&options) == ERR_SLOT_FILE) return returning(1);

    zelta_log_plain("wrapper: starting");
    zelta_log_plain("%s", zelta_build_line("wrapper").c_str());
    // Where the anchor is (or why there is none), now that the run log is open.
    zelta_log_lines(job.anchor.start_lines);
    job.anchor.start_lines.clear();

    zelta_get_init_data(job.aid);

    int ntasks = (int)job.tasks.size();
    if (ntasks < progress.ntasks_completed) {
        zelta_log_plain("Checkpoint file: ntasks_completed too large: %d > %d",
                        progress.ntasks_completed, ntasks);
        return finishing(1);
    }
    run_log_begin(job, started, ntasks, progress.ntasks_completed);
    return NEXT_STEP;
}

// What an earlier run left ended, the family's backend chosen, the daemons
// started.
Outcome start_family(Job& job, int argc, char** argv) {
    // With the slot's lock held, no other wrapper runs here: whatever an
    // earlier run left (its guard killed with it) is ended before anything
    // starts, so no task ever runs beside an old copy of itself. With an
    // anchor, only its record is read: the slot's copy is the job's to
    // forge (naming a session of the volunteer's) and goes unread.
    std::string record = FAMILY_RECORD_FILENAME;
    if (job.anchor.is_open()) {
        unlink(FAMILY_RECORD_FILENAME);
        unlink((record + ".temp").c_str());
        record = job.anchor.path(ANCHOR_FAMILY_FILENAME);
    }
    // A record that is not a plain file as written (a link to /dev/zero, a
    // FIFO) is a damaged slot: nothing is read through it or signalled.
    FamilyRecord earlier;
    std::string why;
    if (read_family_record(record, earlier, &why) == ERR_SLOT_FILE) {
        log_slot_damaged(record.c_str(), why);
        return returning(1);
    }
    int ended = end_earlier_family(record, slot_cgroup_name());
    if (ended > 0) {
        zelta_log("ended %d processes left running by an earlier run", ended);
    }
    open_family_backend(job);
    // Where the kernel (before Linux 3.4) or an emulator cannot make the
    // wrapper a subreaper, a process whose parent ends goes to init: the walk
    // no longer reaches it through the children lists, but its session still
    // holds it for the ending and the guard.
    if (!become_subreaper()) {
        zelta_log(
            "process family: no child subreaper (%s): orphaned processes of the job are "
            "found by their sessions only",
            strerror(errno));
    }

    int retval = start_daemons(job, argc, argv);
    if (retval == ERR_ENDS_WRAPPER) return returning(1);
    if (retval) {
        zelta_log_plain("start_daemons(): %d", retval);
        kill_daemons(job);
        return finishing(retval);
    }
    return NEXT_STEP;
}

// After task i completed: its checkpoint written before the next task
// starts. While it cannot be (a full disk), the job waits, polling the
// client's requests and reporting the status each second; after
// CHECKPOINT_GIVE_UP_SECONDS it stops for now.
Outcome checkpoint_completed_task(Job& job, TASK& task, int i, double frac_end,
                                  Progress& progress) {
    if (!progress.owed) return NEXT_STEP;
    int r = write_owed_checkpoint(progress);
    if (r == 0) return NEXT_STEP;
    if (r == ERR_SLOT_FILE) {
        // Something of the temporary file's name that cannot be removed (a
        // directory): a damaged slot, which waiting does not mend.
        kill_daemons(job);
        end_leftover_processes(job);
        return returning(1);
    }
    zelta_log("task %d completed; the next task waits until the checkpoint is written", i + 1);
    for (;;) {
        if (poll_zelta_messages(job, task)) return stopping();
        zelta_report_app_status(progress.owed_cpu, progress.checkpoint_cpu_time, frac_end);
        if (write_owed_checkpoint(progress) == 0) return NEXT_STEP;
        double failing = monotonic_seconds() - progress.failing_since;
        if (failing >= CHECKPOINT_GIVE_UP_SECONDS) {
            zelta_log(
                "checkpoint not written for %.0f s: the job stops for now and the client "
                "starts it again later",
                failing);
            kill_daemons(job);
            end_leftover_processes(job);
            run_log_end(job, 0, "the checkpoint cannot be written; the job is started again later",
                        progress.owed_cpu);
            return waiting_for_space();
        }
        job.family.sleep_watching(1.0);
    }
}

// Task i from its start to its end, which takes the job's fraction from
// frac_start to frac_end: its status and CPU time reported every second, a
// checkpoint recorded whenever the task makes one and once it has completed.
Outcome run_task(Job& job, int i, double frac_start, double frac_end, Progress& progress, int argc,
                 char** argv) {
    TASK& task = job.tasks[(size_t)i];
    task.base_cpu_time = progress.checkpoint_cpu_time;
    int retval = task.run(job, argc, argv);
    if (retval == ERR_ENDS_WRAPPER) return returning(1);
    if (retval) return finishing(retval);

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
                return finishing(195);
            }
            run_log_task_completed(job);
            double cpu = task.base_cpu_time + task.end_cpu_time;
            // The checkpoint first: whatever ends the wrapper after the
            // task's end (a kill, a crash) must find the task recorded.
            owe_checkpoint(progress, i + 1, cpu);
            int written = write_owed_checkpoint(progress);
            zelta_report_app_status(cpu, written == 0 ? cpu : progress.checkpoint_cpu_time,
                                    job_fraction(frac_start, frac_end, 1.0));
            return checkpoint_completed_task(job, task, i, frac_end, progress);
        }
        if (poll_zelta_messages(job, task)) return stopping();
        double f = task.fraction_done();
        // Every poll: the family's figure costs one cpu.stat read or the
        // walk the poll has made already.
        double cpu = task.cpu_time(job);
        zelta_report_app_status(task.base_cpu_time + cpu, progress.checkpoint_cpu_time,
                                job_fraction(frac_start, frac_end, f));
        if (task.has_checkpointed()) {
            cpu = task.cpu_time(job);
            owe_checkpoint(progress, i, task.base_cpu_time + cpu);
        }
        // A task's own checkpoint that came after a failed write replaces
        // the one owed; a slot damaged under the name is reported once.
        write_owed_checkpoint(progress);
        job.family.sleep_watching(1.0, task.pid);
    }
}

// Every task not completed by an earlier run, in order.
Outcome run_tasks(Job& job, Progress& progress, int argc, char** argv) {
    std::vector<double> end_fractions = task_end_fractions(job.tasks);
    // A negative count (a damaged checkpoint) skips nothing.
    int first = progress.ntasks_completed > 0 ? progress.ntasks_completed : 0;
    for (int i = first; i < (int)job.tasks.size(); i++) {
        // The tasks before this one (done in this run or an earlier one)
        // count whole; a job whose weights add up to 0 reports 0.
        double frac_start = i > 0 ? end_fractions[(size_t)i - 1] : 0.0;
        double frac_end = end_fractions[(size_t)i];
        Outcome o = run_task(job, i, frac_start, frac_end, progress, argc, argv);
        if (o.how != Outcome::GO_ON) return o;
    }
    return NEXT_STEP;
}

// After the last task: what is left of the family ended, the outputs packed
// (as a part of the job: the client's requests heeded, the status flowing,
// its CPU time counted), the run log closed.
Outcome end_job(Job& job, Progress& progress) {
    kill_daemons(job);
    end_leftover_processes(job);
    double packing_cpu = 0;
    int retval = pack_job_outputs(job, progress.checkpoint_cpu_time, packing_cpu);
    double job_cpu = progress.checkpoint_cpu_time + packing_cpu;
    if (retval == ERR_JOB_STOPPED) {
        ZELTA_STATUS status;
        zelta_get_status(&status);
        std::string why = stop_reason(status) + "; the checkpoint stays for a restart";
        Outcome o = stopping();
        run_log_end(job, o.status, why.c_str(), job_cpu);
        return o;
    }
    if (retval == ERR_NO_SPACE) {
        run_log_end(job, 0, "no room for the output archive; the job is started again later",
                    job_cpu);
        return waiting_for_space();
    }
    if (retval > 0) return {Outcome::EXIT_NOW, retval};
    if (retval) return returning(1);
    if (packing_cpu > 0) {
        // The volunteer is credited with the packing: in the checkpoint, and
        // in a last status message, which waits for the client to take the
        // one before it (zelta_finish's pause lets the client read it).
        progress.checkpoint_cpu_time = job_cpu;
        write_checkpoint((int)job.tasks.size(), job_cpu);
        const double until = monotonic_seconds() + 1.5;
        while (zelta_report_app_status(job_cpu, job_cpu, 1.0) != 0 && monotonic_seconds() < until) {
            sleep_through_signals(0.05);
        }
    }
    run_log_end(job, 0, "every task completed", job_cpu);
    return finishing(0);
}

// The anchor goes with a job that ends for good: every task completed, a
// task or the wrapper failed (through zelta_finish, packing's status, a
// failure reported with status 1). A wrapper that returns 0 (the client's
// quit or abort, a lost client) or never gets here (the lock's temporary
// exit, a crash, a kill) ends for a restart and leaves it. Until the
// earlier run's processes are ended (start_family) the anchor's family
// record is kept for the next start: only a job this start anchored goes.
void release_anchor(Job& job, const Outcome& o, bool earlier_run_ended) {
    bool for_good = o.how == Outcome::FINISH || o.how == Outcome::EXIT_NOW ||
                    (o.how == Outcome::RETURN && o.status != 0);
    if (!for_good || !job.anchor.is_open()) return;
    std::string dir = job.anchor.dir();
    int r = 0;
    if (earlier_run_ended) {
        r = job.anchor.remove();
    } else if (job.anchor.anchored_afresh) {
        r = job.anchor.drop_job();
    }
    if (r) zelta_log("restart records: %s could not be removed whole", dir.c_str());
}

// What is left of the job's processes ended, and nothing of them left to
// record or guard: for every ending but a crash or a kill, so that the guard
// speaks only when the wrapper really vanished.
void end_family_for_good(Job& job) {
    kill_daemons(job);
    end_leftover_processes(job);
}

// SIGTERM and SIGINT end the job the way a quit does (lib/wakeup.h), unless
// they were ignored when the wrapper started (a background job of a shell);
// SIGHUP (a closed terminal) only writes its line.
void install_stop_signals() {
    struct sigaction sa;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN && sig != SIGTERM) {
            continue;
        }
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = sig == SIGHUP ? zelta_catch_signal : wakeup_request_stop;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace

// The process ends here only (the runtime's own ends aside: zelta_finish and
// the like). Each step of the job's life returns how the run goes on: a
// failure reported below comes back as an Outcome, which is carried out here.
int main(int argc, char** argv) {
    // Before anything can write: a message to a closed pipe (the standard
    // error the wrapper was started with) must not end it.
    signal(SIGPIPE, SIG_IGN);
    const double started = monotonic_seconds();
    wakeup_install();
    install_stop_signals();
    // The driver's state (see Job), passed down to what needs it. Static: it
    // lives until the process ends, whichever call ends it.
    static Job job;
    parse_wrapper_args(argc, argv, job);

    // The slot's lock before anything of the slot is read: a wrapper the
    // client started while the one before still ends acts on the checkpoint
    // that one leaves, never on the one before it.
    if (zelta_take_slot() == ERR_SLOT_FILE) return 1;  // reported
    // The guard is a copy of this process that outlives it to end the job's
    // processes after a crash or a kill; it is made while the process has a
    // single thread (the runtime's timer thread comes later).
    job.family.set_record_path(FAMILY_RECORD_FILENAME);
    job.family.start_guard();

    Progress progress;
    Outcome o = read_job(job);
    if (o.how == Outcome::GO_ON && stop_signal_came()) o = stopping();
    if (o.how == Outcome::GO_ON) o = prepare_slot(job, progress);
    if (o.how == Outcome::GO_ON) o = start_runtime(job, progress, started);
    bool earlier_run_ended = false;
    if (o.how == Outcome::GO_ON) {
        o = start_family(job, argc, argv);
        earlier_run_ended = true;
    }
    if (o.how == Outcome::GO_ON) o = run_tasks(job, progress, argc, argv);
    if (o.how == Outcome::GO_ON) o = end_job(job, progress);
    release_anchor(job, o, earlier_run_ended);
    // The family has gone already after a quit (poll_zelta_messages) and at
    // the job's end; after a failure whatever still runs is ended now.
    end_family_for_good(job);

    switch (o.how) {
        case Outcome::EXIT_NOW:
            // Packing's status, at once: the runtime's finish steps must not run.
            zelta_release_slot();
            fflush(nullptr);
            _exit(o.status);
        case Outcome::FINISH:
            zelta_finish(o.status);
        case Outcome::TEMPORARY:
            zelta_log("the job stops for now: the client starts it again in %d s", o.status);
            zelta_temporary_exit(o.status, "Waiting for disk space");
            // Not even the marker could be written: a plain exit, after
            // which the client starts the job again as after a quit.
            zelta_log("zelta_temporary_exit cannot be written either; exiting");
            zelta_exit(0);
        case Outcome::GO_ON:
        case Outcome::RETURN:
            break;
    }
    // A failure ends the job for good: its lock file goes with it. The
    // client's quit (or a stop signal) leaves the file for the restart, the
    // lock itself released as the process ends.
    if (o.status != 0 && wakeup_stop_signal() == 0) zelta_release_slot();
    // The compiled output patterns go with the job record at exit.
    for (tag_regexp* re : job.archives.zip_patterns) re_cfree(re);
    job.archives.zip_patterns.clear();
    return o.status;
}
