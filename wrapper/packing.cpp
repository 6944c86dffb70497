// Packing the output archive as a part of the job.
#include "wrapper/packing.h"

#include <string>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/util.h"
#include "runtime/zelta_api.h"
#include "runtime/zelta_options.h"
#include "wrapper/archives.h"
#include "wrapper/job.h"
#include "wrapper/task.h"
#include "zip/zip_pack.h"

namespace {

// Seconds between two status messages, as in the tasks' poll.
constexpr double STATUS_PERIOD = 1.0;

// What the packing's control keeps between its calls. Main thread.
struct PackingState {
    double checkpoint_cpu = 0;
    double cpu_start = 0;    // the process's CPU time when packing began
    double next_status = 0;  // monotonic_seconds() of the next status message
    bool paused = false;
    std::string why_stopped;  // empty until the control said STOP

    void report_status() {
        double now = monotonic_seconds();
        if (now < next_status) return;
        next_status = now + STATUS_PERIOD;
        double used = zelta_worker_thread_cpu_time() - cpu_start;
        // While the client has not taken the last message this one is dropped
        // (ERR_WRITE); the next comes a second later.
        zelta_report_app_status(checkpoint_cpu + used, checkpoint_cpu, 1.0);
    }

    PackControl ask() {
        report_status();
        ZELTA_STATUS status;
        zelta_get_status(&status);
        why_stopped = stop_reason(status);  // as the tasks' poll has it (wrapper/task.h)
        if (!why_stopped.empty()) return PackControl::STOP;
        bool suspended = status.suspended != 0;
        if (suspended != paused) {
            paused = suspended;
            zelta_log(paused ? "suspend requested: packing paused"
                             : "resume requested: packing goes on");
        }
        return paused ? PackControl::PAUSE : PackControl::RUN;
    }
};

}  // namespace

int pack_job_outputs(Job& job, double checkpoint_cpu, double& packing_cpu) {
    PackingState state;
    state.checkpoint_cpu = checkpoint_cpu;
    state.cpu_start = zelta_worker_thread_cpu_time();
    PackOptions options;
    // The project's allotment of cores (--nthreads) is idle by now.
    options.threads = job.nthreads;
    options.control = [&state] { return state.ask(); };
    int r = do_zip_outputs(job.archives, options, &packing_cpu);
    if (r == ERR_JOB_STOPPED) {
        zelta_log("%s: packing stopped; the checkpoint stays for a restart",
                  state.why_stopped.c_str());
    }
    return r;
}
