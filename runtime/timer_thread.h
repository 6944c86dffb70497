// Internals of the runtime shared by zelta_api.cpp and timer_thread.cpp: the
// process-wide runtime state and the timer thread's steps. Not for
// applications; tests use it to drive single ticks.
//
// Two threads touch this state without locks: the timer thread and the worker
// thread (every zelta_ call and the SIGALRM handler). Every variable that both
// sides use is atomic; options, aid and app_client_shm are written only during
// start-up, before the timer thread exists, and only read afterwards.
#ifndef ZELTA_RUNTIME_TIMER_THREAD_H
#define ZELTA_RUNTIME_TIMER_THREAD_H

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "runtime/app_ipc.h"
#include "runtime/init_data.h"
#include "runtime/zelta_api.h"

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

// The status record with atomic fields: the timer thread writes it, the worker
// thread copies it field by field in zelta_get_status.
struct STATUS_RECORD {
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
struct PENDING_TEXT {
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
};

extern ZELTA_OPTIONS options;
extern STATUS_RECORD zelta_status;
extern APP_INIT_DATA aid;
extern APP_CLIENT_SHM* app_client_shm;
extern std::atomic<bool> standalone;

extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;
extern std::atomic<int> in_critical_section;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<int> app_min_checkpoint_period;
extern std::atomic<double> fraction_done;
extern std::atomic<double> initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<bool> want_network;
extern std::atomic<bool> have_network;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::atomic<void (*)()> timer_callback;
extern std::atomic<UPLOAD_FILE_STATUS*> upload_file_status;  // head of the list
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> have_trickle_down;
extern PENDING_TEXT web_graphics_url;
extern PENDING_TEXT remote_desktop_addr;
extern GRAPHICS_APP ga_win;
extern GRAPHICS_APP ga_full;
extern std::atomic<bool> have_graphics_app;
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;
extern std::atomic<bool> suspend_request;
extern std::atomic<bool> g_sleep;
extern std::atomic<bool> timer_thread_started;
extern pthread_t timer_thread_handle;

// User plus system CPU seconds of this process.
double process_cpu_time();
// The checkpoint period in whole seconds: the larger of the init data's and
// the application's minimum, 300 when both are 0.
int checkpoint_period_seconds();

// Creates the timer thread (32768-byte stack), installs the SIGALRM worker
// handler and starts the 0.1 s interval timer.
int start_timer_thread();
void* timer_thread(void*);
// One pass of the tick loop after its sleep: counters, the channels, and on
// every tenth tick the once-a-second work. Runs on the timer thread; tests
// call it directly on a runtime started with zelta_init_options_general.
void timer_tick();

void handle_heartbeat_msg();
bool client_dead();
void handle_control_msg();
void handle_deferred_actions();
void handle_trickle_down_msg();
void handle_upload_file_status();
void handle_graphics_messages();
// Hands status s to the worker thread (its SIGALRM handler exits the process
// with it) and ends the timer thread.
[[noreturn]] void exit_from_timer_thread(int status);
// The SIGALRM handler of the worker thread.
void worker_signal_handler(int);

// CPU seconds the timer thread has used so far; -1 when it is not running.
double timer_thread_cpu_time();

}  // namespace zelta_runtime

#endif
