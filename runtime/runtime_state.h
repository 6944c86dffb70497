// The runtime's process-wide state: one record, `zelta_runtime::state`,
// shared by the runtime's units (zelta_api.cpp, timer_thread.cpp) and the
// tests that drive them. Not for applications, which use zelta_api.h.
//
// Two threads touch the record without locks: the worker thread (every
// zelta_ call and the SIGALRM handler) and the timer thread. Each field says
// which thread writes it and how the other one reads it. "Start-up" means
// zelta_init_options_general on the worker thread, before the timer thread
// exists: what it writes is only read afterwards, so it needs no atomic.
// Atomics without a stated order use the default (sequentially consistent).
#ifndef ZELTA_RUNTIME_RUNTIME_STATE_H
#define ZELTA_RUNTIME_RUNTIME_STATE_H

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "lib/filesys.h"
#include "runtime/app_ipc.h"
#include "runtime/init_data.h"
#include "runtime/zelta_options.h"

// One graphics program the runtime may start for the client.
struct GRAPHICS_APP {
    bool fullscreen;
    std::atomic<int> pid;  // 0 = none; written by the timer thread, killed at exit
    char path[1024];
    explicit GRAPHICS_APP(bool fs);
    // Starts path as "graphics_app" [--fullscreen] in the current directory;
    // pid stays 0 when that fails.
    void run(char* path);
    // pid not 0 and the process still exists.
    bool is_running();
    // SIGKILL to the running program, which is then reaped; pid becomes 0.
    void stop();
};

// One upload result reported by the client. The list only grows: the timer
// thread appends and publishes a node through next (release); readers follow
// next with acquire, so they may run while the list grows.
struct UPLOAD_FILE_STATUS {
    std::string name;
    int status;
    std::atomic<UPLOAD_FILE_STATUS*> next;
    UPLOAD_FILE_STATUS(const std::string& n, int s) : name(n), status(s), next(nullptr) {}
};

namespace zelta_runtime {

// Ticks of 0.1 s without "<heartbeat/>" after which a client that gave no
// process id counts as dead, and the same time in seconds for the message.
constexpr int HEARTBEAT_GIVEUP_SECONDS = 30;
constexpr int HEARTBEAT_GIVEUP_TICKS = HEARTBEAT_GIVEUP_SECONDS * 10;

// The checkpoint period when neither the init data nor the application sets one.
constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;

// The status record with atomic fields: the timer thread writes it, the worker
// thread copies it field by field in zelta_get_status (relaxed: a copy may mix
// two successive updates).
struct StatusRecord {
    std::atomic<int> heartbeat_lost{0};
    std::atomic<int> suspended{0};
    std::atomic<int> quit_requested{0};
    std::atomic<int> reread_app_info{0};
    std::atomic<int> abort_requested{0};
    std::atomic<double> working_set_size{0};
    std::atomic<double> max_working_set_size{0};
    std::atomic<int> network_suspended{0};
};

// A text handed from the worker thread (the setter; one thread at a time) to
// the timer thread (the sender), the latest one winning: a second text given
// before the first is sent replaces it. A triple buffer, without locks: the
// setter writes the slot it owns and swaps it for the shared middle slot,
// marked fresh; the sender, finding the middle fresh, swaps its own slot for
// it and reads that. The setter's and the sender's slots are never the same,
// so no text is read while it is written; the swaps (acq_rel) hand the
// slots' contents over.
struct PendingText {
    static constexpr unsigned FRESH = 4;  // beside the index in `middle`

    char slots[3][256] = {};
    std::atomic<unsigned> middle{1};  // index of the shared slot, | FRESH until taken
    unsigned setter_slot = 0;         // touched by the setter only
    unsigned sender_slot = 2;         // touched by the sender only

    // Setter: the text (cut to 255 characters) becomes the one to send.
    void set(const char* text) {
        snprintf(slots[setter_slot], sizeof slots[setter_slot], "%s", text);
        setter_slot = middle.exchange(setter_slot | FRESH, std::memory_order_acq_rel) & 3;
    }
    // Any thread: a text has been set and not yet taken.
    bool pending() const { return (middle.load(std::memory_order_acquire) & FRESH) != 0; }
    // Sender: the latest text set, which is then no longer pending; null when
    // none is pending. Valid until the sender's next take().
    const char* take() {
        if (!pending()) return nullptr;
        sender_slot = middle.exchange(sender_slot, std::memory_order_acq_rel) & 3;
        return slots[sender_slot];
    }
    // Back to the constructed state. Only while neither side is at work.
    void clear();
};

// The last status message of zelta_report_app_status_aux and the values it
// was made from. The driver reports once a second and its values change
// rarely (the CPU time every tenth poll), so the text is formatted again only
// when one of them has.
struct StatusTextCache {
    bool valid = false;
    double values[5] = {};  // compared bit for bit: equal bits, equal text
    int other_pid = 0;
    char text[MSG_CHANNEL_SIZE] = {};
};

struct RuntimeState {
    // ---- set at start-up, read by both threads afterwards
    ZELTA_OPTIONS options{};                   // start-up (watch_heartbeat off when standalone)
    APP_INIT_DATA aid;                         // start-up; zelta_parse_init_data_file reloads it
    APP_CLIENT_SHM* app_client_shm = nullptr;  // start-up; null when standalone
    std::atomic<bool> standalone{false};       // start-up
    FILE_LOCK file_lock;  // taken at start-up; released by zelta_exit, on the thread that exits

    // ---- written by the timer thread (or the monitor loop)
    StatusRecord zelta_status;                    // timer; worker copies it (relaxed)
    std::atomic<int> interrupt_count{0};          // timer: ticks since the thread started
    std::atomic<int> running_interrupt_count{0};  // timer: ticks while not suspended
    std::atomic<int> heartbeat_giveup_count{0};   // timer (start-up sets the first)
    std::atomic<bool> suspend_request{false};     // timer: suspension deferred
    // timer: the exit it makes itself (exit_from_timer_thread), flag set after the status
    std::atomic<bool> worker_thread_exit_flag{false};
    std::atomic<int> worker_thread_exit_status{0};
    // Head of the upload results; the timer thread appends (release), readers
    // follow the links with acquire.
    std::atomic<UPLOAD_FILE_STATUS*> upload_file_status{nullptr};
    GRAPHICS_APP ga_win{false};                  // timer starts and stops it; exit kills it
    GRAPHICS_APP ga_full{true};                  // likewise
    std::atomic<bool> have_graphics_app{false};  // timer: a graphics program was found
    bool graphics_app_looked_up = false;         // timer only: the first graphics pass is done
    char graphics_app_path[1024] = {};           // timer only: the resolved "graphics_app"

    // ---- the checkpoint countdown: the timer counts down and sets ready;
    // the worker's checkpoint calls reset both
    std::atomic<bool> ready_to_checkpoint{false};
    std::atomic<int> time_until_checkpoint{0};      // seconds
    std::atomic<int> app_min_checkpoint_period{0};  // worker

    // ---- written by the worker thread, read by the timer thread
    std::atomic<int> in_critical_section{0};     // worker only writes; never below 0
    std::atomic<double> fraction_done{-1};       // -1: unknown
    std::atomic<double> initial_wu_cpu_time{0};  // start-up
    std::atomic<double> last_wu_cpu_time{0};     // worker and the timer's status step
    std::atomic<double> last_checkpoint_cpu_time{0};
    std::atomic<bool> want_network{false};
    std::atomic<bool> have_network{false};  // the client's "<network_available/>" clears it
    std::atomic<double> bytes_sent{0};
    std::atomic<double> bytes_received{0};
    std::atomic<void (*)()> timer_callback{nullptr};  // called on the timer thread
    // Announcements for trickle_up: set by the worker, taken with exchange by
    // the timer thread and put back when the channel is full.
    std::atomic<bool> have_new_trickle_up{false};
    std::atomic<bool> have_new_upload_file{false};
    std::atomic<bool> have_trickle_down{true};  // worker clears; the timer's message sets
    PendingText web_graphics_url;               // worker sets, timer sends
    PendingText remote_desktop_addr;            // likewise
    std::atomic<bool> g_sleep{false};           // worker: finishing, the timer thread idles
    StatusTextCache status_text_cache;          // worker only

    // ---- the timer thread itself
    std::atomic<bool> timer_thread_started{false};  // worker, once the thread exists
    pthread_t timer_thread_handle{};                // worker, before timer_thread_started

    RuntimeState() = default;
    ~RuntimeState();  // frees the upload list on an ordinary exit
    RuntimeState(const RuntimeState&) = delete;
    RuntimeState& operator=(const RuntimeState&) = delete;

    // For tests: every field back to its constructed value, the shared block
    // detached from (the mapping itself stays) and the lock file released.
    // Only while the timer thread has not been started.
    void reset();
};

extern RuntimeState state;

// User plus system CPU seconds of this process.
double process_cpu_time();
// The checkpoint period in whole seconds: the larger of the init data's and
// the application's minimum, DEFAULT_CHECKPOINT_PERIOD when both are 0.
int checkpoint_period_seconds();

}  // namespace zelta_runtime

#endif
