/*
 * Defines the single record through which the worker and timer threads exchange state, and the
 * helpers that put it back to its starting values. Resetting uses plain stores, frees heap nodes
 * and closes the lock descriptor, so neither thread may be working on the record meanwhile. The
 * two calculations at the end serve the running job: CPU time comes from the kernel, the
 * checkpoint period from the record.
 */
#include "runtime/runtime_state.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>

GRAPHICS_APP::GRAPHICS_APP(bool fs) : fullscreen(fs), pid(0) { path[0] = 0; }

namespace zelta_runtime {

RuntimeState state;

// The three indices must stay distinct, here 0, 1 and 2; middle without the FRESH bit means
// nothing is pending.
void PendingText::clear() {
    for (char* slot : slots) slot[0] = 0;
    middle = 1;
    setter_slot = 0;
    sender_slot = 2;
}

// Detaches the whole list first, so a second call finds it empty. No reader may still hold a node.
static void free_upload_list(std::atomic<UPLOAD_FILE_STATUS*>& head) {
    UPLOAD_FILE_STATUS* p = head.exchange(nullptr);
    while (p) {
        UPLOAD_FILE_STATUS* next = p->next.load();
        delete p;
        p = next;
    }
}

// Runs only on an ordinary exit: zelta_exit skips destructors.
RuntimeState::~RuntimeState() { free_upload_list(upload_file_status); }

void RuntimeState::reset() {
    options = ZELTA_OPTIONS{};
    aid = APP_INIT_DATA();  // releases the project preferences
    delete app_client_shm;
    app_client_shm = nullptr;
    standalone = false;
    if (file_lock.fd >= 0) close(file_lock.fd);  // releases the lock; the file stays
    // Without -1, a second reset could close an unrelated descriptor that had reused the number.
    file_lock.fd = -1;
    file_lock.locked = false;

    zelta_status.heartbeat_lost = 0;
    zelta_status.suspended = 0;
    zelta_status.quit_requested = 0;
    zelta_status.reread_app_info = 0;
    zelta_status.abort_requested = 0;
    zelta_status.working_set_size = 0;
    zelta_status.max_working_set_size = 0;
    zelta_status.network_suspended = 0;
    interrupt_count = 0;
    running_interrupt_count = 0;
    heartbeat_giveup_count = 0;
    suspend_request = false;
    worker_thread_exit_flag = false;
    worker_thread_exit_status = 0;
    free_upload_list(upload_file_status);
    for (GRAPHICS_APP* ga : {&ga_win, &ga_full}) {
        ga->pid = 0;
        ga->path[0] = 0;
    }
    have_graphics_app = false;
    graphics_app_looked_up = false;
    graphics_app_path[0] = 0;

    ready_to_checkpoint = false;
    time_until_checkpoint = 0;
    app_min_checkpoint_period = 0;

    in_critical_section = 0;
    // Negative means unknown: the timer's status step sends it unscaled.
    fraction_done = -1;
    initial_wu_cpu_time = 0;
    last_wu_cpu_time = 0;
    last_checkpoint_cpu_time = 0;
    want_network = false;
    have_network = false;
    bytes_sent = 0;
    bytes_received = 0;
    timer_callback = nullptr;
    have_new_trickle_up = false;
    have_new_upload_file = false;
    have_trickle_down = true;
    web_graphics_url.clear();
    remote_desktop_addr.clear();
    g_sleep = false;
    status_text_cache = StatusTextCache();

    timer_thread_started = false;
    timer_thread_handle = pthread_t{};
}

// Covers all threads of the process but not its children; 0 if the query fails.
double process_cpu_time() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

int checkpoint_period_seconds() {
    // The period comes from the client's file: a value beyond int (or NaN)
    // must not reach the conversion, whose result would then be undefined.
    double seconds = state.aid.checkpoint_period;
    int period;
    if (std::isnan(seconds))
        period = 0;
    else if (seconds >= (double)INT_MAX)
        period = INT_MAX;
    else if (seconds <= (double)INT_MIN)
        period = INT_MIN;
    else
        period = (int)seconds;
    // Truncation comes first: 0.9 becomes 0, and with a minimum of 0 the result is 300. With 60
    // and a minimum of 120 it is 120; -5 with minimum 0 also gives 300.
    int min = state.app_min_checkpoint_period.load();
    if (min > period) period = min;
    return period == 0 ? DEFAULT_CHECKPOINT_PERIOD : period;
}

}  // namespace zelta_runtime
