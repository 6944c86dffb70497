// The application runtime: the application's side of the protocol with the
// zelta client. It starts up (diagnostics, lock file, init data, shared
// memory, timer thread), records the client's requests, reports progress and
// ends the process.
//
// All state is process-wide and initialized once. Every call below is made
// from the application's own (worker) thread; the runtime adds one timer thread
// that ticks every 0.1 s. Results are 0 or a negative error code
// (lib/error_numbers.h).
#ifndef ZELTA_RUNTIME_ZELTA_API_H
#define ZELTA_RUNTIME_ZELTA_API_H

#include <string>

#include "runtime/zelta_options.h"

struct APP_INIT_DATA;

// Interface-version marker, kept in every program that links the runtime.
extern const char* api_version;

// ---- life cycle -------------------------------------------------------------

// Default options (fields 2 to 8 on).
int zelta_init();
// Default options with a monitor process.
int zelta_init_parallel();
// The full start-up: monitor (when asked), zelta_init_options_general, the
// timer thread, the SIGALRM worker handler and the 0.1 s interval timer.
// opt is copied, not modified. Standalone mode is not an error.
int zelta_init_options(ZELTA_OPTIONS* opt);
// Start-up without timer thread and worker signal: options, diagnostics,
// lock file, init data, shared memory, checkpoint period. ERR_SLOT_FILE,
// after its line, when stderr.txt or init_data.xml is refused (lib/slot_file.h):
// the slot is damaged, and start-up stops there.
int zelta_init_options_general(ZELTA_OPTIONS& opt);
// The slot taken before anything of it is read, for a process that owns it
// (the driver): diagnostics (stderr.txt), the init data (for the client's
// identity) and the lock "zelta_lockfile". While another process holds the
// lock it is tried every 0.1 s for LOCKFILE_WAIT seconds, then the
// temporary exit; meanwhile the process ends with 0 once its client has
// gone, or with 128 + the signal when a stop signal came (lib/wakeup.h).
// zelta_init_options later finds the lock held and the init data read.
// ERR_SLOT_FILE, after its line, when stderr.txt or init_data.xml is refused.
int zelta_take_slot();
// Releases the lock and deletes "zelta_lockfile", for a process that ends
// for good on its own (a reported failure) rather than through zelta_exit.
void zelta_release_slot();
// (Re)loads the runtime's init data from "init_data.xml" (a regular file
// reached through no link, at most SLOT_CLIENT_FILE_MAX_BYTES); ERR_FOPEN
// when missing, ERR_SLOT_FILE after its line when refused.
int zelta_parse_init_data_file();
// Copy the runtime's init data into the caller's record. Return 0.
int zelta_get_init_data(APP_INIT_DATA& out);
int zelta_get_init_data_p(APP_INIT_DATA* out);
// Copies the status record field by field; a copy may mix two successive
// updates of the timer thread. Returns 0.
int zelta_get_status(ZELTA_STATUS* s);
// 1 without init data or shared memory, else 0.
int zelta_is_standalone();

// Normal end: about 2 s for a last status message, the finish marker
// "zelta_finish_called" when status is 0 and is_main_program (created new:
// a link of its name is replaced, not written through; a directory of its
// name, which cannot be, makes the status 1, the damaged slot's), then
// zelta_exit(status). Does not return.
[[noreturn]] int zelta_finish(int status);
// Leaves "zelta_temporary_exit" (the delay, and the reason when not null) for
// the client and ends the process with 0. Returns ERR_FOPEN only when the file
// cannot be created; the process then goes on.
int zelta_temporary_exit(int delay, const char* reason = nullptr);
// The common exit path: graphics programs killed, lock released and deleted,
// descendants killed (signal_descendants), streams flushed, then the process
// ends at once, without exit handlers. Any thread, but not from a signal
// handler (it flushes streams and reads the process table); a second call,
// from another thread, waits for the first to end the process.
[[noreturn]] void zelta_exit(int status);

// ---- critical sections and checkpoints --------------------------------------

// While inside a critical section the timer thread defers a direct
// suspension, quit and abort, and skips its test for the client's death.
void zelta_begin_critical_section();
void zelta_end_critical_section();  // never below 0
// 1 once the checkpoint period has elapsed (and enters a critical section),
// else 0.
int zelta_time_to_checkpoint();
// Notes the CPU time of the checkpoint, restarts the countdown and ends one
// critical section. Returns 0.
int zelta_checkpoint_completed();
// Lower bound on the checkpoint period, in seconds. Returns 0.
int zelta_set_min_checkpoint_period(int seconds);

// ---- progress and status -------------------------------------------------------

int zelta_fraction_done(double f);
double zelta_get_fraction_done();
// Sends one status message (fraction unscaled). 0 in standalone mode (nothing
// sent); ERR_WRITE when the client has not yet taken the previous one.
int zelta_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int zelta_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);
int zelta_wu_cpu_time(double& t);       // t = the last computed total CPU seconds
double zelta_worker_thread_cpu_time();  // user + system CPU seconds of this process
double zelta_elapsed_time();            // seconds counted while not suspended
// f is called by the timer thread once a second.
void zelta_register_timer_callback(void (*f)());

// ---- network ---------------------------------------------------------------------

void zelta_need_network();
// 1 until the client says the network is available, then 0.
int zelta_network_poll();
void zelta_network_done();
void zelta_network_usage(double sent, double received);

// ---- trickle messages and uploads -------------------------------------------------

// Writes "trickle_up.xml" for the client. ERR_OPTION_OFF when relay_trickle_ups is off,
// ERR_FOPEN when the file cannot be created, ERR_WRITE when text was not all written.
int zelta_send_trickle_up(const char* variety, const char* text);
// Copies the name of a waiting trickle-down file into buf (at most len - 1
// characters) and returns 1; 0 when there is none (or the option is off).
int zelta_receive_trickle_down(char* buf, int len);
// Asks the client to upload the file with this logical name.
int zelta_upload_file(std::string& name);
// The client's result for that upload; ERR_NOT_FOUND when none has arrived.
int zelta_upload_status(std::string& name);

// ---- graphics ------------------------------------------------------------------------

// Texts (at most 255 characters) sent once to the client on graphics_mode_reply
// when that channel is empty. Ignored in standalone mode.
void zelta_web_graphics_url(const char* url);
void zelta_remote_desktop_addr(const char* addr);

#endif
