#include "runtime/zelta_api.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/descendants.h"
#include "lib/descriptor_io.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/program.h"
#include "lib/slot_file.h"
#include "lib/spawn.h"
#include "lib/util.h"
#include "lib/wakeup.h"
#include "runtime/client_watch.h"
#include "runtime/init_data.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

// These names are relative, so they refer to the directory that is current at the time of each
// call. A change of directory after start-up would put the exit markers where the client does not
// look.
#define LOCKFILE "zelta_lockfile"
#define INIT_DATA_FILE "init_data.xml"
#define FINISH_CALLED_FILE "zelta_finish_called"
#define TEMPORARY_EXIT_FILE "zelta_temporary_exit"

constexpr double LOCKFILE_WAIT = 35;       // seconds before the second attempt
constexpr int LOCKFILE_RETRY_DELAY = 600;  // the client retries after this

// The used attribute and the reference from zelta_init_options keep the
// marker in every program that starts the runtime.
__attribute__((used)) const char* api_version = "API_VERSION_7.1.0";

using namespace zelta_runtime;

// Creates the marker or message file `name` in the slot, holding `text`: a
// new file, whatever had its name (a task's link to a file of the
// volunteer's) removed first, so that nothing is written through it. 0;
// ERR_SLOT_FILE after its line when something that cannot be removed has
// the name (a directory); ERR_FOPEN or ERR_WRITE when it cannot be made.
static int create_slot_file(const char* name, const std::string& text) {
    int fd;
    std::string why;
    int r = slot_create_new(AT_FDCWD, name, 0666, fd, why);
    if (r == ERR_SLOT_FILE) log_slot_damaged(name, why);
    if (r) return r;
    bool written = write_all(fd, text.data(), text.size());
    if (close(fd) != 0) written = false;
    // A message cut short (a full disk) would tell the client something
    // else: none is left.
    if (!written) unlink(name);
    return written ? 0 : ERR_WRITE;
}

// Whether zelta_take_slot has taken the lock and read the init data (with
// that result); the main thread only, before the timer thread starts.
static bool slot_taken = false;
static int slot_init_data = 0;

// True once the process that started this one cannot be reached any more:
// the init data's client, or (with none named) the parent of a process that
// talks to a client through shared memory.
static bool client_has_gone(pid_t parent) {
    if (state.aid.client_pid > 0) return client_watch_gone(state.aid.client_pid);
    return !state.standalone && parent > 1 && getppid() != parent;
}

// The wait for a lock another process holds: a wrapper that ends (its
// client's quit, a lost client) lets go within seconds, and the one the
// client started after it goes on at once. Ends the process when the client
// it would run for has gone, or a stop signal came.
static int wait_for_lock(bool client_known) {
    const pid_t parent = getppid();
    const double start = monotonic_seconds();
    int retval = ERR_FLOCK;
    while (retval != 0 && monotonic_seconds() - start < LOCKFILE_WAIT) {
        wakeup_wait(0.1);
        if (int sig = wakeup_stop_signal()) {
            zelta_log("%s received while waiting for the lockfile - exiting",
                      stop_signal_name(sig));
            zelta_exit(128 + sig);
        }
        if (client_known && client_has_gone(parent)) {
            zelta_log("client gone while waiting for the lockfile - exiting");
            zelta_exit(0);
        }
        retval = state.file_lock.lock(LOCKFILE);
    }
    return retval;
}

static void lock_slot(bool client_known) {
    int retval = state.file_lock.lock(LOCKFILE);
    if (retval == 0) return;
    zelta_log("Can't acquire lockfile (%d) - waiting %ds", retval, (int)LOCKFILE_WAIT);
    const double start = monotonic_seconds();
    retval = wait_for_lock(client_known);
    if (retval == 0) {
        zelta_log("lockfile acquired after %.1f s", monotonic_seconds() - start);
        return;
    }
    zelta_log("Can't acquire lockfile (%d) - exiting", retval);
    // Returns only when even the marker cannot be written; start-up then goes
    // on without the lock.
    zelta_temporary_exit(LOCKFILE_RETRY_DELAY, "Waiting to acquire lock");
}

int zelta_take_slot() {
    if (slot_taken) return 0;
    if (!diagnostics_is_initialized()) {
        int retval = zelta_init_diagnostics(551);
        if (retval) return retval;
    }
    state.options.is_main_program = 1;
    slot_init_data = zelta_parse_init_data_file();
    if (slot_init_data == ERR_SLOT_FILE) return slot_init_data;
    // Without init data there is no client to wait for.
    lock_slot(slot_init_data == 0);
    slot_taken = true;
    return 0;
}

void zelta_release_slot() {
    if (state.file_lock.locked) state.file_lock.unlock(LOCKFILE);
}

// Sets app_client_shm only for a successful attachment. On failure the record is deleted and the
// pointer goes back to null, which other code here tests to learn whether there are channels to
// use.
static int attach_shared_memory() {
    state.app_client_shm = new APP_CLIENT_SHM;
    void* p = nullptr;
    int retval;
    // A key of -1 selects the memory-mapped file; any other key names a shared memory segment.
    if (state.aid.shm_key == -1) {
        retval = attach_shmem_mmap(MMAPPED_FILE_NAME, &p);
    } else {
        retval = attach_shmem(state.aid.shm_key, &p);
    }
    if (retval) {
        delete state.app_client_shm;
        state.app_client_shm = nullptr;
        return retval;
    }
    state.app_client_shm->shm = (SHM_BLOCK*)p;
    return 0;
}

int zelta_init_options_general(ZELTA_OPTIONS& opt) {
    state.options = opt;
    if (!diagnostics_is_initialized()) {
        int retval = zelta_init_diagnostics(551);
        if (retval) return retval;
    }
    state.zelta_status.heartbeat_lost = 0;
    state.zelta_status.suspended = 0;
    state.zelta_status.quit_requested = 0;
    state.zelta_status.abort_requested = 0;

    int init_data;
    if (slot_taken) {
        init_data = slot_init_data;
    } else {
        if (state.options.is_main_program) lock_slot(false);
        init_data = zelta_parse_init_data_file();
    }
    // A damaged slot, reported: the caller ends rather than runs standalone.
    if (init_data == ERR_SLOT_FILE) return init_data;
    if (init_data) {
        state.standalone = true;
    } else if (state.standalone) {
        zelta_log("Standalone mode, so not using shared memory.");
    } else if (attach_shared_memory()) {
        zelta_log("Can't set up shared mem: %d. Will run in standalone mode.", -1);
        state.standalone = true;
    }

    state.initial_wu_cpu_time = state.aid.wu_cpu_time;
    state.last_wu_cpu_time = state.aid.wu_cpu_time;
    state.last_checkpoint_cpu_time = state.aid.wu_cpu_time;
    state.fraction_done = -1;
    state.time_until_checkpoint = checkpoint_period_seconds();
    if (state.standalone) state.options.watch_heartbeat = 0;
    state.heartbeat_giveup_count = state.interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    return 0;
}

// The monitor: the parent process watches the client for the worker child and
// passes suspension, resumption and the end on to it. Never returns.
[[noreturn]] static void run_monitor(pid_t child) {
    char buf[MSG_CHANNEL_SIZE];
    for (;;) {
        zelta_sleep(0.1);
        // No timer thread runs in the monitor, so this loop advances the tick count itself.
        state.interrupt_count++;
        if (state.app_client_shm) {
            handle_heartbeat_msg();
            if (state.app_client_shm->shm->control_request.get_msg(buf)) {
                // The first tag found in this order wins: a message with both suspend and quit
                // only stops the child.
                if (strstr(buf, "<suspend/>")) {
                    kill(child, SIGSTOP);
                } else if (strstr(buf, "<resume/>")) {
                    kill(child, SIGCONT);
                } else if (strstr(buf, "<quit/>")) {
                    // Quit and a dead client share the way out below the loop: the child is
                    // killed, even if it is stopped, and the monitor ends with 0. Abort ends with
                    // 194 instead.
                    break;
                } else if (strstr(buf, "<abort/>")) {
                    kill(child, SIGKILL);
                    exit(194);
                }
            }
            if (client_dead()) break;
        }
        // The child is checked on every tenth pass, about once a second. WNOHANG keeps the loop
        // from blocking while the child runs.
        if (state.interrupt_count % 10 == 0) {
            int status;
            if (waitpid(child, &status, WNOHANG) == child) {
                // A child that exits with 3 gives 3; one ended by a signal gives the raw wait
                // status. With 0, zelta_finish also writes the finish marker, since the monitor
                // keeps is_main_program.
                int code = WIFEXITED(status) ? WEXITSTATUS(status) : status;
                zelta_finish(code);
            }
        }
    }
    kill(child, SIGKILL);
    exit(0);
}

int zelta_init_options(ZELTA_OPTIONS* opt) {
    // Keeps the interface-version marker referenced from the start-up path.
    __asm__ __volatile__("" : : "r"(api_version));
    ZELTA_OPTIONS o = *opt;
    // The fork must come before the timer thread starts, because a child process inherits only the
    // thread that called fork. It also comes before the lock and the shared memory, so each
    // process sets up its own share.
    if (o.fork_monitor) {
        pid_t child = fork_process();
        if (child < 0) return ERR_FORK;
        if (child > 0) {
            ZELTA_OPTIONS m = o;
            // Status comes from the child, which does the computing; the monitor's own CPU time
            // would be misleading.
            m.send_status = 0;
            int retval = zelta_init_options_general(m);
            if (retval) {
                // Without a working monitor nobody would pass the client's requests on, so the
                // worker is not left running alone.
                kill(child, SIGKILL);
                return retval;
            }
            run_monitor(child);
        }
        // The parent holds the lock, watches the heartbeat and reads the control channel. The
        // child must do none of these, or both processes would compete for the same lock and
        // messages.
        o.is_main_program = 0;
        o.watch_heartbeat = 0;
        o.take_control_msgs = 0;
        o.fork_monitor = 0;
        o.signal_descendants = 0;
    }
    int retval = zelta_init_options_general(o);
    if (retval) return retval;
    return start_timer_thread();
}

static ZELTA_OPTIONS default_options() {
    ZELTA_OPTIONS o;
    // Fields not set below stay off: reserved, fork_monitor and signal_descendants.
    memset(&o, 0, sizeof(o));
    o.is_main_program = 1;
    o.watch_heartbeat = 1;
    o.relay_trickle_ups = 1;
    o.relay_trickle_downs = 1;
    o.take_control_msgs = 1;
    o.send_status = 1;
    o.act_on_control = 1;
    return o;
}

int zelta_init() {
    ZELTA_OPTIONS o = default_options();
    return zelta_init_options(&o);
}

int zelta_init_parallel() {
    ZELTA_OPTIONS o = default_options();
    o.fork_monitor = 1;
    return zelta_init_options(&o);
}

int zelta_parse_init_data_file() {
    if (state.aid.project_preferences) {
        free(state.aid.project_preferences);
        state.aid.project_preferences = nullptr;
    }
    state.aid.clear();
    state.aid.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;
    // The client's file, which a task may have replaced with a link, a FIFO
    // or a file without end: read whole and bounded before it is parsed.
    std::string text, why;
    int r = slot_read_file(AT_FDCWD, INIT_DATA_FILE, text, SLOT_CLIENT_FILE_MAX_BYTES, why);
    if (r == ERR_SLOT_FILE) {
        log_slot_damaged(INIT_DATA_FILE, why);
        return r;
    }
    FILE* f = r == 0 ? fmemopen(&text[0], text.size(), "r") : nullptr;
    if (!f) {
        zelta_log("Can't open init data file - running in standalone mode");
        return ERR_FOPEN;
    }
    int retval = parse_init_data_file(f, state.aid);
    fclose(f);
    if (retval) {
        zelta_log("Can't parse init data file - running in standalone mode");
        return retval;
    }
    return 0;
}

int zelta_get_init_data(APP_INIT_DATA& out) {
    out = state.aid;
    return 0;
}

int zelta_get_init_data_p(APP_INIT_DATA* out) {
    *out = state.aid;
    return 0;
}

int zelta_get_status(ZELTA_STATUS* s) {
    // Relaxed loads are enough because each value is used by itself and orders no other data.
    s->heartbeat_lost = state.zelta_status.heartbeat_lost.load(std::memory_order_relaxed);
    s->suspended = state.zelta_status.suspended.load(std::memory_order_relaxed);
    s->quit_requested = state.zelta_status.quit_requested.load(std::memory_order_relaxed);
    s->reread_app_info = state.zelta_status.reread_app_info.load(std::memory_order_relaxed);
    s->abort_requested = state.zelta_status.abort_requested.load(std::memory_order_relaxed);
    s->working_set_size = state.zelta_status.working_set_size.load(std::memory_order_relaxed);
    s->max_working_set_size =
        state.zelta_status.max_working_set_size.load(std::memory_order_relaxed);
    s->network_suspended = state.zelta_status.network_suspended.load(std::memory_order_relaxed);
    return 0;
}

int zelta_is_standalone() { return state.standalone ? 1 : 0; }

int zelta_finish(int status) {
    state.fraction_done = 1;
    zelta_log("called zelta_finish");
    zelta_sleep(2.0);
    state.g_sleep = true;
    // A marker that cannot be left for a damaged slot (something of its name
    // that is not removed) ends the job with the damaged slot's status: the
    // client would otherwise take the ending for a request to restart.
    if (state.options.is_main_program && status == 0 &&
        create_slot_file(FINISH_CALLED_FILE, "") == ERR_SLOT_FILE) {
        status = 1;
    }
    zelta_exit(status);
}

int zelta_temporary_exit(int delay, const char* reason) {
    std::string text = std::to_string(delay) + "\n";
    if (reason) text += std::string(reason) + "\n";
    if (create_slot_file(TEMPORARY_EXIT_FILE, text)) return ERR_FOPEN;
    zelta_exit(0);
}

void zelta_exit(int status) {
    // One exit at a time: the timer thread's (a request acted on) may meet
    // the worker's (zelta_finish, zelta_temporary_exit). The later one waits
    // for the first to end the process.
    static std::atomic<bool> exiting{false};
    // exchange returns the old value, so just one caller sees false and goes on.
    if (exiting.exchange(true)) {
        for (;;) pause();
    }
    if (state.have_graphics_app) {
        // Taking the pid out with exchange leaves 0 behind, so the same pid is not picked up
        // again. The check that follows avoids signalling a child that has already ended.
        int pid = state.ga_full.pid.exchange(0);
        if (pid && child_running_or_reap(pid)) kill_program(pid);
        pid = state.ga_win.pid.exchange(0);
        if (pid && child_running_or_reap(pid)) kill_program(pid);
    }
    // start-up can go on without the lock, so locked is tested to leave another process's lock
    // file alone.
    if (state.options.is_main_program && state.file_lock.locked) state.file_lock.unlock(LOCKFILE);
    if (state.options.signal_descendants) kill_descendants(0);
    zelta_finish_diag();
    // _exit does not flush stdio buffers, so output still held there would be lost without this
    // call.
    fflush(nullptr);
    _exit(status);
}

// ---- critical sections and checkpoints ----------------------------------------------

void zelta_begin_critical_section() { state.in_critical_section++; }

void zelta_end_critical_section() {
    // Never below 0, even when unbalanced calls race with nothing: only the
    // worker thread writes the counter.
    int n = state.in_critical_section.load();
    if (n > 0) state.in_critical_section = n - 1;
}

int zelta_time_to_checkpoint() {
    // Each 1 returned needs one zelta_checkpoint_completed. Two in a row raise the counter to 2,
    // and a single completion leaves it at 1, so quit and abort stay deferred.
    if (state.ready_to_checkpoint) {
        zelta_begin_critical_section();
        return 1;
    }
    return 0;
}

int zelta_checkpoint_completed() {
    // CPU time of this process plus that of earlier runs: 30 s now and 120 s before give 150 s.
    double cpu = process_cpu_time() + state.aid.wu_cpu_time;
    state.last_wu_cpu_time = cpu;
    state.last_checkpoint_cpu_time = cpu;
    state.time_until_checkpoint = checkpoint_period_seconds();
    // Left only after the times are noted, so a deferred exit cannot fall between the checkpoint
    // and its record.
    zelta_end_critical_section();
    state.ready_to_checkpoint = false;
    return 0;
}

int zelta_set_min_checkpoint_period(int seconds) {
    state.app_min_checkpoint_period = seconds;
    // Lengthens a running countdown but never shortens it: with seconds at 60, 40 becomes 60 and
    // 100 stays 100.
    if (state.time_until_checkpoint < seconds) state.time_until_checkpoint = seconds;
    return 0;
}

// ---- progress and status --------------------------------------------------------------

int zelta_fraction_done(double f) {
    state.fraction_done = f;
    return 0;
}

double zelta_get_fraction_done() { return state.fraction_done; }

int zelta_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction,
                                int other_pid, double sent, double received) {
    if (state.standalone || !state.app_client_shm) return 0;
    StatusTextCache& c = state.status_text_cache;
    const double values[5] = {cpu_time, checkpoint_cpu_time, fraction, sent, received};
    // The text is formatted again only when a value has changed. The comparison is by bytes, so
    // 0.0 and -0.0 count as different, which costs one extra formatting and nothing else.
    if (!c.valid || c.other_pid != other_pid || memcmp(c.values, values, sizeof(values)) != 0) {
        format_app_status_msg(c.text, sizeof(c.text), cpu_time, checkpoint_cpu_time, fraction,
                              other_pid, sent, received);
        memcpy(c.values, values, sizeof(values));
        c.other_pid = other_pid;
        c.valid = true;
    }
    // An unchanged text is still sent. After ERR_WRITE the cache stays valid, so a retry with the
    // same values goes straight to the send.
    return state.app_client_shm->shm->app_status.send_msg(c.text) ? 0 : ERR_WRITE;
}

int zelta_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction) {
    return zelta_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction, 0, 0, 0);
}

int zelta_wu_cpu_time(double& t) {
    t = state.last_wu_cpu_time;
    return 0;
}

double zelta_worker_thread_cpu_time() { return process_cpu_time(); }

// Ticks of 0.1 s: 250 running ticks give 25 s.
double zelta_elapsed_time() { return state.running_interrupt_count * 0.1; }

void zelta_register_timer_callback(void (*f)()) { state.timer_callback = f; }

// ---- network ------------------------------------------------------------------------------

void zelta_need_network() {
    state.want_network = true;
    state.have_network = true;
}

int zelta_network_poll() { return state.have_network ? 1 : 0; }

void zelta_network_done() { state.want_network = false; }

void zelta_network_usage(double sent, double received) {
    state.bytes_sent = sent;
    state.bytes_received = received;
}

// ---- trickle messages and uploads -----------------------------------------------------------

int zelta_send_trickle_up(const char* variety, const char* text) {
    if (!state.options.relay_trickle_ups) return ERR_OPTION_OFF;
    std::string message =
        std::string("<variety>") + (variety ? variety : "") + "</variety>\n" + (text ? text : "");
    int r = create_slot_file("trickle_up.xml", message);
    if (r) return r == ERR_WRITE ? r : ERR_FOPEN;
    state.have_new_trickle_up = true;
    return 0;
}

// Finds a file but does not remove it: the same name can come back on the next call until the
// application deletes or renames the file. The flag drops only when a scan finds none.
int zelta_receive_trickle_down(char* buf, int len) {
    if (!state.options.relay_trickle_downs || !state.have_trickle_down) return 0;
    DirScanner dirscan(".");
    std::string name;
    while (dirscan.scan(name)) {
        if (name.find("trickle_down") == std::string::npos) continue;
        // With len 8, "trickle_down_1" is cut to "trickle" and a terminating null. With len 0 or
        // less buf is untouched, yet the result is still 1.
        if (len > 0) {
            size_t n = name.size() < (size_t)(len - 1) ? name.size() : (size_t)(len - 1);
            memcpy(buf, name.data(), n);
            buf[n] = 0;
        }
        return 1;
    }
    state.have_trickle_down = false;
    return 0;
}

int zelta_upload_file(std::string& name) {
    std::string path = "zelta_ufr_" + name;
    if (create_slot_file(path.c_str(), "")) return ERR_FOPEN;
    state.have_new_upload_file = true;
    return 0;
}

int zelta_upload_status(std::string& name) {
    // Walks the list without a lock. The acquire loads make a node's name and status visible along
    // with the link to it, provided the link was stored with release order. The first node with
    // the name decides.
    for (UPLOAD_FILE_STATUS* p = state.upload_file_status.load(std::memory_order_acquire); p;
         p = p->next.load(std::memory_order_acquire)) {
        if (p->name == name) return p->status;
    }
    return ERR_NOT_FOUND;
}

// ---- graphics -------------------------------------------------------------------------------

static void set_pending_text(PendingText& t, const char* s) {
    // Without a client nobody would take the text, so nothing is stored.
    if (state.standalone) return;
    t.set(s);  // replaces a text the timer thread has not sent yet
}

// The URL and the remote desktop address are held separately, so setting one does not replace the
// other.
void zelta_web_graphics_url(const char* url) { set_pending_text(state.web_graphics_url, url); }

void zelta_remote_desktop_addr(const char* addr) {
    set_pending_text(state.remote_desktop_addr, addr);
}
