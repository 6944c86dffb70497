// The runtime's timer thread: its start, its tick and the tick's steps, all
// working on the runtime's state (runtime/runtime_state.h). Not for
// applications; tests use it to drive single ticks.
#ifndef ZELTA_RUNTIME_TIMER_THREAD_H
#define ZELTA_RUNTIME_TIMER_THREAD_H

namespace zelta_runtime {

// Creates the timer thread (32768-byte stack), installs the SIGALRM worker
// handler and starts the 0.1 s interval timer.
int start_timer_thread();
void* timer_thread(void*);
// One pass of the tick loop after its sleep: counters, the channels, and on
// every tenth tick the once-a-second work. Runs on the timer thread; tests
// call it directly on a runtime started with zelta_init_options_general.
void timer_tick();

void handle_heartbeat_msg();
// With a client id in the init data: every 10 s (CLIENT_PID_CHECK_TICKS),
// whether the client has gone (runtime/client_watch.h); heartbeats are not
// looked at. Without one: no "<heartbeat/>" for HEARTBEAT_GIVEUP_TICKS.
bool client_dead();
void handle_control_msg();
void handle_deferred_actions();
void handle_trickle_down_msg();
void handle_upload_file_status();
void handle_graphics_messages();
// Records status s (worker_thread_exit_status, then worker_thread_exit_flag)
// and ends the process with it through zelta_exit, on the timer thread.
[[noreturn]] void exit_from_timer_thread(int status);
// The SIGALRM handler of the worker thread: holds it while a direct
// suspension lasts (act_on_control) outside critical sections.
// Async-signal-safe.
void worker_signal_handler(int);

// CPU seconds the timer thread has used so far; -1 when it is not running.
double timer_thread_cpu_time();

}  // namespace zelta_runtime

#endif
