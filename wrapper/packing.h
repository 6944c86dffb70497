// Packing the output archive as a part of the job: the client's requests are
// heeded while it runs, its status keeps flowing, and its CPU time counts.
#ifndef ZELTA_WRAPPER_PACKING_H
#define ZELTA_WRAPPER_PACKING_H

struct Job;

// Builds the output archive as do_zip_outputs does (wrapper/archives.h), on
// job.nthreads threads, and meanwhile does what the tasks' poll does:
// - about once a second a status message with the CPU time checkpoint_cpu
//   plus the packing's so far, the checkpoint CPU time checkpoint_cpu, and
//   the fraction done 1;
// - a suspend pauses packing (no thread computes; the line "suspend
//   requested: packing paused"), a resume lets it go on ("resume requested:
//   packing goes on");
// - a lost heartbeat, the client's quit or abort, or a stop signal to the
//   wrapper stop it: no archive is left, and once it has stopped the line
//   "WHY: packing stopped; the checkpoint stays for a restart", WHY as
//   stop_reason (wrapper/task.h) gives it: "client lost (no heartbeat)",
//   "quit requested", "abort requested", "SIGTERM received" and the like.
// packing_cpu is set to the process's CPU time (user and system, every
// thread) used while packing, whatever the result; exactly 0 when there was
// nothing to pack (no <zip_output>, or an earlier run's archive is there).
//
// Results: 0 when packed, or when there is nothing to pack (no
// <zip_output>, or an earlier run's archive is there); above 0, packing's
// own status after its message, with which the process ends at once;
// ERR_ENDS_WRAPPER, a failure reported (exit 1); ERR_NO_SPACE after its line
// ("no space left on the slot's file system while packing NAME"), for a
// temporary exit: a restart packs again; ERR_JOB_STOPPED, stopped as above
// (the caller writes the run's ending).
//
// Main thread, after the job's processes have ended and with the runtime
// started.
int pack_job_outputs(Job& job, double checkpoint_cpu, double& packing_cpu);

#endif
