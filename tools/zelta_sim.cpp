// zelta_sim: plays the zelta client's side of the protocol for one slot, so
// that a job can be run locally the way the client runs it, and so that the
// end-to-end tests can drive the wrapper.
//
// It prepares the slot (job files, init_data.xml, the 8192-byte shared-memory
// file), starts the wrapper there, posts heartbeats once a second, shows every
// status message, sends control requests from the keyboard or from timed
// options, and at the end explains the wrapper's exit status and markers
// (and, when asked, plots the session's progress: status_plot.h). With
// --check it is the job checker instead (job_checker.h), whose trial run is
// one such session in a scratch slot.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "lib/filesys.h"
#include "lib/sandbox.h"
#include "lib/util.h"
#include "tools/batch.h"
#include "tools/job_checker.h"
#include "tools/sandbox_check.h"
#include "tools/sim_args.h"
#include "tools/sim_ending.h"
#include "tools/sim_session.h"
#include "tools/status_plot.h"

namespace {

std::string read_text_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    fclose(f);
    return out;
}

std::vector<std::string> slot_names(const std::string& dir) {
    std::vector<std::string> names;
    DirHandle d = dir_open(dir.c_str());
    if (!d) return names;
    char name[256];
    while (dir_scan(name, d, sizeof name) == 0) names.push_back(name);
    dir_close(d);
    return names;
}

bool write_text_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "we");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// A scratch directory under $TMPDIR (or /tmp) named prefix-XXXXXX; "" when
// none can be made.
std::string scratch_dir(const char* prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// One more trial run of the job in a scratch slot, with or without its
// sandbox elements and under prefix (a tracer) when given; true when the job
// completed. The slot is removed afterwards.
bool sandbox_variant_completes(const Options& o, bool sandboxed,
                               const std::vector<std::string>& prefix) {
    Options v = o;
    v.slot_dir = scratch_dir("zelta-check-variant");
    if (v.slot_dir.empty()) return false;
    v.wrapper_output = "/dev/null";
    v.wrapper_prefix = prefix;
    bool completed = false;
    if (prepare_slot(v)) {
        std::string job = v.slot_dir + "/job.xml";
        if (!sandboxed) write_text_file(job, without_sandbox_elements(read_text_file(job)));
        StatusHistory history;
        SessionHooks hooks;
        SessionResult result;
        completed = run_session(v, history, hooks, result) && !result.signaled &&
                    result.status == 0 && slot_has(v, "zelta_finish_called");
    }
    run_quietly({"rm", "-rf", "--", v.slot_dir});
    return completed;
}

// A sandboxed job that did not complete runs once more without the sandbox.
// When it then completes, the sandbox refused something the job needs: what,
// strace tells when it is installed (a third run, sandboxed, traced),
// otherwise the tasks' own messages in the first run's slot.
void check_sandbox_refusals(const Options& o, const TrialRun& trial, JobCheck& check) {
    if (trial.completed || !job_uses_sandbox(check)) return;
    printf("trial run again without <sandbox/>\n");
    fflush(stdout);
    if (!sandbox_variant_completes(o, false, {})) return;
    std::vector<std::string> refused;
    std::string trace_dir = scratch_dir("zelta-check-strace");
    std::string strace = program_on_path("strace");
    if (!trace_dir.empty() && !strace.empty()) {
        printf("trial run again with <sandbox/> under strace\n");
        fflush(stdout);
        std::string trace = trace_dir + "/trace";
        sandbox_variant_completes(o, true,
                                  {strace, "-f", "-qq", "-Z", "-o", trace, "-e",
                                   "trace=%file,connect,bind,kill,tkill,tgkill"});
        refused = refusals_in_strace(read_text_file(trace));
    }
    if (!trace_dir.empty()) run_quietly({"rm", "-rf", "--", trace_dir});
    if (refused.empty()) {
        std::string messages = trial.output;
        for (const std::string& name : slot_names(trial.slot_dir)) {
            std::string path = trial.slot_dir + "/" + name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
                messages += read_text_file(path);
            }
        }
        refused = refusals_in_messages(messages);
    }
    check.findings.push_back(sandbox_refusal_finding(refused));
}

// --check [--run]: the job checker, and its trial run in a scratch slot.
int run_check(Options& o) {
    if (o.job_dir.empty()) {
        zelta_log_plain("zelta_sim: --check needs --job DIR (the job directory to check)");
        return 2;
    }
    JobCheck check;
    check_job(o.job_dir, o.project_dir, o.wrapper_args, check);
    if (job_uses_sandbox(check)) printf("%s\n", sandbox_kernel_line().c_str());
    if (!o.check_run || !check.readable) {
        print_findings(check, stdout);
        return check_status(check);
    }
    if (check.inputs_missing) {
        // The run would fail at the first start that lacks its file.
        print_findings(check, stdout);
        printf("trial run not started: the job lacks files it reads (above)\n");
        return check_status(check);
    }
    bool scratch = o.slot_dir.empty();
    const char* tmp = getenv("TMPDIR");
    if (scratch) {
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelta-check-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) {
            zelta_log_plain("zelta_sim: can't create a scratch slot: %s", strerror(errno));
            return 2;
        }
        o.slot_dir = buf.data();
    }
    if (o.project_dir.empty()) o.project_dir = check.project_dir;
    if (o.timeout <= 0) o.timeout = 600;
    o.quiet = true;
    if (!prepare_slot(o)) return 2;
    // The wrapper's own output (and that of tasks without stream files) is
    // kept out of the report and out of the slot, whose new files are checked.
    std::string output_templ =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/zelta-check-output-XXXXXX";
    std::vector<char> output_name(output_templ.begin(), output_templ.end());
    output_name.push_back(0);
    int output_fd = mkstemp(output_name.data());
    if (output_fd >= 0) {
        close(output_fd);
        o.wrapper_output = output_name.data();
    }
    printf("trial run in %s (at most %.0f s)\n", o.slot_dir.c_str(), o.timeout);
    fflush(stdout);

    TrialRun trial;
    trial.slot_dir = o.slot_dir;
    std::vector<SeenProcess> seen;
    ProcessWatcher watcher;
    watcher.check = &check;
    watcher.seen = &seen;
    double last_sample = 0;
    SessionHooks hooks;
    hooks.before_start = [&] { trial.names_before = slot_names(o.slot_dir); };
    hooks.on_start = [&](pid_t pid) { watcher.wrapper_pid = pid; };
    hooks.on_tick = [&] {
        if (monotonic_seconds() - last_sample >= 0.2) {
            watcher.sample();
            last_sample = monotonic_seconds();
        }
    };
    StatusHistory history;
    SessionResult result;
    if (!run_session(o, history, hooks, result)) return 2;
    trial.processes = seen;
    trial.exit_status = result.status;
    trial.completed = !result.signaled && result.status == 0 && slot_has(o, "zelta_finish_called");
    if (!o.wrapper_output.empty()) {
        trial.output = read_text_file(o.wrapper_output);
        unlink(o.wrapper_output.c_str());
    }
    int status = check_trial_run(trial, check, stdout);
    check_sandbox_refusals(o, trial, check);
    status = check_status(check);
    print_findings(check, stdout);
    if (scratch) {
        run_quietly({"rm", "-rf", "--", o.slot_dir});
    } else {
        printf("the trial run's slot stays: %s\n", o.slot_dir.c_str());
    }
    return status;
}

// --batch DIR: the options that name one job's files have no place in it.
int run_batch_of(const Options& o) {
    const char* single = !o.job_dir.empty()      ? "--job"
                         : !o.status_log.empty() ? "--status-log"
                         : !o.status_csv.empty() ? "--status-csv"
                         : !o.plot.empty()       ? "--plot"
                         : !o.client_pid_mode.empty() && o.client_pid_mode != "self" &&
                                 o.client_pid_mode != "none" && o.client_pid_mode != "standin"
                             ? "--client-pid N"
                             : nullptr;
    if (single) {
        zelta_log_plain("zelta_sim: %s names one job's file or process; it has no place in --batch",
                        single);
        return 2;
    }
    BatchOptions b;
    b.dir = o.batch_dir;
    b.slots = o.batch_slots;
    b.csv = o.batch_csv;
    b.slots_dir = o.slot_dir;
    b.session_args = o.session_args;
    b.wrapper_args = o.wrapper_args;
    return run_batch(b);
}

std::string plot_title(const Options& o) {
    std::string base = o.job_dir.empty() ? o.slot_dir : o.job_dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    return "zelta_sim: " + base + ", fraction done and CPU time";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) return 2;
    if (o.check_run && !o.check) {
        zelta_log_plain("zelta_sim: --run belongs to --check (zelta_sim --check --run --job DIR)");
        return 2;
    }
    if (o.check) return run_check(o);
    if (!o.batch_dir.empty()) return run_batch_of(o);
    if (o.batch_slots > 0 || !o.batch_csv.empty()) {
        zelta_log_plain("zelta_sim: --slots and --batch-csv belong to --batch DIR");
        return 2;
    }
    if (!prepare_slot(o)) return 2;
    if (!o.quiet && job_file_uses_sandbox(o.slot_dir + "/job.xml")) {
        printf("%s\n", sandbox_kernel_line().c_str());
    }

    StatusHistory history;
    SessionHooks hooks;
    SessionResult result;
    if (!run_session(o, history, hooks, result)) return 2;
    if (!o.status_csv.empty() && write_status_csv(o.status_csv, history) != 0) {
        zelta_log_plain("zelta_sim: can't write %s: %s", o.status_csv.c_str(), strerror(errno));
    }
    if (!o.plot.empty() && write_status_svg(o.plot, history, plot_title(o)) != 0) {
        zelta_log_plain("zelta_sim: can't write %s: %s", o.plot.c_str(), strerror(errno));
    }
    if (!o.quiet) explain_end(o.slot_dir, result.status, result.signaled, result.sig, stdout);
    return result.status;
}
