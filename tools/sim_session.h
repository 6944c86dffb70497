// One session of zelta_sim: the slot prepared as the client prepares it,
// the wrapper started there, heartbeats, control requests and status
// messages through the shared block until it ends (and again for each
// restart that --restarts allows). The checker's trial runs are sessions too.
#ifndef ZELTA_TOOLS_SIM_SESSION_H
#define ZELTA_TOOLS_SIM_SESSION_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/sim_args.h"
#include "tools/status_plot.h"

// Callbacks of a session, for the job checker's trial run.
struct SessionHooks {
    std::function<void()> before_start;   // the slot is ready, the wrapper not started
    std::function<void(pid_t)> on_start;  // a wrapper process was started
    std::function<void()> on_tick;        // about ten times a second while it runs
};

struct SessionResult {
    int status = 0;
    bool signaled = false;
    int sig = 0;
};

// Prepares the slot: its directory and the job's files. Returns false (after
// a message) when the session cannot start.
bool prepare_slot(Options& o);

// Runs the wrapper in the prepared slot, as the client does, until it ends
// (and again for each restart that --restarts allows), adding what it shows
// to history. Returns false when the session could not start at all.
bool run_session(Options& o, StatusHistory& history, SessionHooks& hooks, SessionResult& result);

// True when the slot holds a file of that name.
bool slot_has(const Options& o, const char* name);

// The full path of an executable program found on $PATH, or "".
std::string program_on_path(const std::string& name);

// Runs a program found on $PATH, without a shell, and waits for it; returns
// its exit status, or -1 when it could not be run or did not exit.
int run_quietly(const std::vector<std::string>& argv);

#endif
