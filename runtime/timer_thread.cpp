// The runtime's timer thread: every 0.1 s it takes the client's messages off
// the shared-memory channels; once a second it counts down to the next
// checkpoint, tests whether the client is alive and sends announcements.
#include "runtime/timer_thread.h"

#include <errno.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/descendants.h"
#include "lib/diagnostics.h"
#include "lib/filesys.h"
#include "lib/parse.h"
#include "lib/program.h"
#include "lib/slot_file.h"
#include "lib/util.h"
#include "runtime/client_watch.h"
#include "runtime/resolve_filename.h"
#include "runtime/runtime_state.h"
#include "runtime/zelta_api.h"

namespace zelta_runtime {

constexpr int CLIENT_PID_CHECK_TICKS = 100;  // look for the client's process every 10 s
constexpr int ABORT_EXIT_STATUS = 194;

// The sanitizers' own bookkeeping needs more stack than the thread's work.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t TIMER_THREAD_STACK_SIZE = 32768 * 8;
#else
constexpr size_t TIMER_THREAD_STACK_SIZE = 32768;
#endif

static SHM_BLOCK* block() { return state.app_client_shm ? state.app_client_shm->shm : nullptr; }

int start_timer_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, TIMER_THREAD_STACK_SIZE);
    // Nobody joins the thread; it ends only through exit_from_timer_thread.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int retval = pthread_create(&state.timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        zelta_log("start_timer_thread(): pthread_create(): %d", retval);
        return retval;
    }
    state.timer_thread_started = true;

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        zelta_log_plain("zelta start_timer_thread() sigaction: %s", strerror(errno));
        return retval;
    }

    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = 100000;
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) {
        zelta_log_plain("zelta start_timer_thread() setitimer: %s", strerror(errno));
        return retval;
    }
    return 0;
}

// Async-signal-safe: it reads lock-free atomics and sleeps, nothing else. The
// exit that the timer thread asks for is not made here (see
// exit_from_timer_thread).
void worker_signal_handler(int) {
    if (state.options.act_on_control) {
        while (state.zelta_status.suspended && state.in_critical_section == 0) sleep(1);
    }
}

void* timer_thread(void*) {
    // The periodic signal belongs to the worker thread.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    for (;;) {
        zelta_sleep(0.1);
        timer_tick();
    }
    return nullptr;
}

// The exit runs here, on the timer thread, and not in the worker's SIGALRM
// handler: zelta_exit flushes every stream and reads the process table for
// the descendants, and a handler that has interrupted the worker inside
// malloc or stdio would hang on their locks or corrupt their state. From an
// ordinary thread these calls just wait for the worker to leave the lock.
// The worker runs on for the few milliseconds the exit takes, or stays held
// in its handler by a direct suspension, which no longer keeps the process
// from ending.
void exit_from_timer_thread(int status) {
    state.worker_thread_exit_status = status;
    state.worker_thread_exit_flag = true;
    zelta_exit(status);
}

// Sets v from the number right after tag, when the text holds tag and the
// number converts without a range error to a finite value.
static void read_heartbeat_number(const char* msg, const char* tag, std::atomic<double>& v) {
    const char* p = strstr(msg, tag);
    if (!p) return;
    errno = 0;
    double x = strtod_c(p + strlen(tag), nullptr);
    if (errno == 0 && zelta_is_finite(x)) v = x;
}

void handle_heartbeat_msg() {
    char buf[MSG_CHANNEL_SIZE];
    if (!block()->heartbeat.get_msg(buf)) return;
    state.zelta_status.network_suspended = 0;
    if (strstr(buf, "<heartbeat/>")) {
        state.heartbeat_giveup_count = state.interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    }
    read_heartbeat_number(buf, "<wss>", state.zelta_status.working_set_size);
    read_heartbeat_number(buf, "<max_wss>", state.zelta_status.max_working_set_size);
    bool b = false;
    if (parse_bool(buf, "suspend_network", b)) state.zelta_status.network_suspended = b ? 1 : 0;
}

bool client_dead() {
    // An id of 0 or less names no process (a negative one would probe a
    // process group): the heartbeats tell, as without one.
    if (state.aid.client_pid > 0) {
        if (state.interrupt_count % CLIENT_PID_CHECK_TICKS) return false;
        return client_watch_gone(state.aid.client_pid);
    }
    return state.interrupt_count > state.heartbeat_giveup_count;
}

void handle_control_msg() {
    char buf[MSG_CHANNEL_SIZE];
    if (!block()->control_request.get_msg(buf)) return;
    if (strstr(buf, "<suspend/>")) {
        if (!state.options.act_on_control) {
            state.zelta_status.suspended = 1;
        } else if (state.in_critical_section) {
            state.suspend_request = true;
        } else {
            state.zelta_status.suspended = 1;
            state.suspend_request = false;
            if (state.options.signal_descendants) suspend_or_resume_descendants(false);
        }
    }
    if (strstr(buf, "<resume/>")) {
        if (state.options.act_on_control) {
            if (state.zelta_status.suspended) {
                if (state.options.signal_descendants) suspend_or_resume_descendants(true);
            } else {
                state.suspend_request = false;
            }
        }
        state.zelta_status.suspended = 0;
    }
    if (state.zelta_status.quit_requested || strstr(buf, "<quit/>")) {
        state.zelta_status.quit_requested = 1;
        if (state.options.act_on_control && state.in_critical_section == 0)
            exit_from_timer_thread(0);
    }
    if (state.zelta_status.abort_requested || strstr(buf, "<abort/>")) {
        state.zelta_status.abort_requested = 1;
        if (state.options.act_on_control && state.in_critical_section == 0) {
            PrintBacktrace();
            exit_from_timer_thread(ABORT_EXIT_STATUS);
        }
    }
    if (strstr(buf, "<reread_app_info/>")) state.zelta_status.reread_app_info = 1;
    if (strstr(buf, "<network_available/>")) state.have_network = false;
}

void handle_deferred_actions() {
    if (!state.options.act_on_control || state.in_critical_section) return;
    if (state.zelta_status.quit_requested) exit_from_timer_thread(0);
    if (state.zelta_status.abort_requested) exit_from_timer_thread(ABORT_EXIT_STATUS);
    if (state.suspend_request && !state.zelta_status.suspended) {
        state.zelta_status.suspended = 1;
        if (state.options.signal_descendants) suspend_or_resume_descendants(false);
    }
    state.suspend_request = false;
}

static void append_upload_status(const std::string& name, int status) {
    UPLOAD_FILE_STATUS* node = new UPLOAD_FILE_STATUS(name, status);
    // Only this thread appends, so the tail found here stays the tail.
    std::atomic<UPLOAD_FILE_STATUS*>* link = &state.upload_file_status;
    while (UPLOAD_FILE_STATUS* p = link->load(std::memory_order_acquire)) link = &p->next;
    link->store(node, std::memory_order_release);
}

void handle_upload_file_status() {
    static const char prefix_ufs[] = "zelta_ufs_";
    DirScanner dirscan(".");
    std::string name;
    while (dirscan.scan(name)) {
        if (name.compare(0, sizeof(prefix_ufs) - 1, prefix_ufs) != 0) continue;
        std::string logical = name.substr(sizeof(prefix_ufs) - 1);
        // A file of the slot that a task may have replaced by a link: its
        // first line would go into the run log, which the task can read.
        int fd;
        std::string why;
        FILE* f = nullptr;
        if (slot_open_read(AT_FDCWD, name.c_str(), fd, why) == 0) {
            f = fdopen(fd, "r");
            if (!f) close(fd);
        }
        if (!f) {
            zelta_log("handle_file_upload_status: can't open %s", name.c_str());
            continue;
        }
        char line[256];
        bool have_line = fgets(line, sizeof(line), f) != nullptr;
        fclose(f);
        const char* p = have_line ? strstr(line, "<status>") : nullptr;
        if (p) {
            p += strlen("<status>");
            char* end;
            errno = 0;
            long status = strtol(p, &end, 0);
            if (end != p && errno == 0 && status >= INT32_MIN && status <= INT32_MAX) {
                append_upload_status(logical, (int)status);
                continue;
            }
        }
        zelta_log("handle_upload_file_status: can't parse %s", have_line ? line : name.c_str());
    }
}

void handle_trickle_down_msg() {
    char buf[MSG_CHANNEL_SIZE];
    if (!block()->trickle_down.get_msg(buf)) return;
    if (strstr(buf, "<have_trickle_down/>")) state.have_trickle_down = true;
    if (strstr(buf, "<upload_file_status/>")) handle_upload_file_status();
}

void handle_graphics_messages() {
    char* graphics_app_path = state.graphics_app_path;
    SHM_BLOCK* shm = block();
    if (!state.graphics_app_looked_up) {
        state.graphics_app_looked_up = true;
        zelta_resolve_filename("graphics_app", graphics_app_path, sizeof(state.graphics_app_path));
        // No soft link (or graphics_app is itself a symbolic link): there is
        // no graphics program.
        if (strcmp(graphics_app_path, "graphics_app") == 0) return;
        state.have_graphics_app = true;
        shm->graphics_mode_reply.send_msg(xml_graphics_modes[MODE_HIDE_GRAPHICS]);
    }
    if (!state.have_graphics_app) return;
    char buf[MSG_CHANNEL_SIZE];
    if (!shm->graphics_mode_request.get_msg(buf)) return;
    GRAPHICS_MSG m;
    state.app_client_shm->decode_graphics_msg(buf, m);
    switch (m.mode) {
        case MODE_HIDE_GRAPHICS:
            if (state.ga_full.is_running()) {
                state.ga_full.stop();
            } else {
                state.ga_full.pid = 0;
                if (state.ga_win.is_running()) state.ga_win.stop();
                state.ga_win.pid = 0;
            }
            break;
        case MODE_WINDOW:
            if (!state.ga_win.is_running()) {
                state.ga_win.pid = 0;
                state.ga_win.run(graphics_app_path);
            }
            break;
        case MODE_FULLSCREEN:
            if (!state.ga_full.is_running()) {
                state.ga_full.pid = 0;
                state.ga_full.run(graphics_app_path);
            }
            break;
        case MODE_BLANKSCREEN:
            if (state.ga_full.is_running()) state.ga_full.stop();
            state.ga_full.pid = 0;
            break;
        default:
            break;
    }
    shm->graphics_mode_reply.send_msg(xml_graphics_modes[m.mode]);
}

static void send_pending_text(PendingText& t, const char* tag) {
    SHM_BLOCK* shm = block();
    if (!shm || !t.pending()) return;
    if (shm->graphics_mode_reply.has_msg()) return;
    // Taken only now that it can go out: a text set while the channel was
    // full replaces the one before it.
    const char* text = t.take();
    if (!text) return;
    char msg[MSG_CHANNEL_SIZE];
    snprintf(msg, sizeof(msg), "<%s>%s</%s>", tag, text, tag);
    shm->graphics_mode_reply.send_msg(msg);
}

void timer_tick() {
    if (state.g_sleep) return;
    int ticks = ++state.interrupt_count;
    if (!state.zelta_status.suspended) state.running_interrupt_count++;

    SHM_BLOCK* shm = block();
    if (shm) {
        if (state.options.watch_heartbeat) handle_heartbeat_msg();
        if (state.options.relay_trickle_downs) handle_trickle_down_msg();
        if (state.options.take_control_msgs) {
            handle_control_msg();
            handle_deferred_actions();
        }
        handle_graphics_messages();
    }
    if (ticks % 10) return;

    if (!state.ready_to_checkpoint) {
        if (--state.time_until_checkpoint <= 0) state.ready_to_checkpoint = true;
    }

    // Once lost, the heartbeat stays lost: the line is written once, not again
    // each second while the driver waits for the task's processes to end.
    if (state.in_critical_section == 0 && state.options.watch_heartbeat &&
        !state.zelta_status.heartbeat_lost && client_dead()) {
        zelta_log("No heartbeat from client for %d sec - exiting", HEARTBEAT_GIVEUP_SECONDS);
        if (state.options.act_on_control) exit_from_timer_thread(0);
        state.zelta_status.heartbeat_lost = 1;
    }

    if (state.options.send_status && !state.zelta_status.suspended) {
        double cpu = process_cpu_time() + state.initial_wu_cpu_time;
        state.last_wu_cpu_time = cpu;
        if (!state.standalone && shm) {
            double f = state.fraction_done;
            if (f >= 0)
                f = state.aid.fraction_done_start +
                    f * (state.aid.fraction_done_end - state.aid.fraction_done_start);
            char msg[MSG_CHANNEL_SIZE];
            format_timer_status_msg(msg, sizeof(msg), cpu, state.last_checkpoint_cpu_time,
                                    state.want_network, f, state.bytes_sent, state.bytes_received);
            shm->app_status.send_msg(msg);
        }
    }

    int win = state.ga_win.pid;
    if (win && !child_running_or_reap(win)) {
        state.ga_win.pid = 0;
        if (shm) shm->graphics_mode_reply.send_msg(xml_graphics_modes[MODE_HIDE_GRAPHICS]);
    }

    if (state.options.relay_trickle_ups && !state.standalone && shm) {
        // Taken with exchange so that a file announced meanwhile by the
        // worker thread is not lost; put back when the channel is full.
        bool trickle = state.have_new_trickle_up.exchange(false);
        bool upload = state.have_new_upload_file.exchange(false);
        char text[128] = "";
        if (trickle) strcat(text, "<have_new_trickle_up/>\n");
        if (upload) strcat(text, "<have_new_upload_file/>\n");
        if (text[0] && !shm->trickle_up.send_msg(text)) {
            if (trickle) state.have_new_trickle_up = true;
            if (upload) state.have_new_upload_file = true;
        }
    }

    if (void (*cb)() = state.timer_callback.load()) cb();

    send_pending_text(state.web_graphics_url, "web_graphics_url");
    send_pending_text(state.remote_desktop_addr, "remote_desktop_addr");
}

double timer_thread_cpu_time() {
    if (!state.timer_thread_started) return -1;
    clockid_t cid;
    struct timespec ts;
    if (pthread_getcpuclockid(state.timer_thread_handle, &cid) || clock_gettime(cid, &ts))
        return -1;
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace zelta_runtime

using namespace zelta_runtime;

bool GRAPHICS_APP::is_running() {
    int p = pid;
    return p != 0 && child_running_or_reap(p);
}

void GRAPHICS_APP::stop() {
    int p = pid.exchange(0);
    if (p == 0) return;
    kill_program(p);
    // Reap it: a forgotten id would leave a zombie for the rest of the job.
    waitpid(p, nullptr, 0);
}

void GRAPHICS_APP::run(char* p) {
    snprintf(path, sizeof(path), "%s", p);
    char name[] = "graphics_app";
    char flag[] = "--fullscreen";
    char* argv[3] = {name, fullscreen ? flag : nullptr, nullptr};
    int newpid = 0;
    if (run_program(nullptr, path, fullscreen ? 2 : 1, argv, 0, newpid)) newpid = 0;
    pid = newpid;
}
