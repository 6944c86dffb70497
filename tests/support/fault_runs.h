// What the fault tests that kill and restart a job share: their switches
// from the environment, a repeatable seed, and the run log that
// tests/programs/ckpt_task keeps ("start NAME INDEX PID", "end ...").
#ifndef ZELTA_TESTS_SUPPORT_FAULT_RUNS_H
#define ZELTA_TESTS_SUPPORT_FAULT_RUNS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "slot.h"

namespace zt {

// True when the variable is set to something other than "" or "0".
inline bool env_set(const char* name) {
    const char* v = getenv(name);
    return v && *v && strcmp(v, "0") != 0;
}

// ZELTA_FAULT_SEED, or a fresh seed; printed either way, for a repeat.
inline unsigned pick_seed() {
    const char* env = getenv("ZELTA_FAULT_SEED");
    unsigned seed =
        env ? (unsigned)strtoul(env, nullptr, 10) : (unsigned)(time(nullptr) ^ getpid());
    printf("seed %u (repeat with ZELTA_FAULT_SEED=%u)\n", seed, seed);
    return seed;
}

struct RunLogEntry {
    bool start = false;  // a start, else an end
    int index = 0;
    int pid = 0;
};

// The slot's runs.log; a line a killed task left unfinished is passed over.
inline std::vector<RunLogEntry> read_run_log(const Slot& slot) {
    std::vector<RunLogEntry> out;
    std::istringstream in(slot.read("runs.log"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string kind, name;
        RunLogEntry e;
        if (!(w >> kind >> name >> e.index >> e.pid)) continue;
        e.start = kind == "start";
        out.push_back(e);
    }
    return out;
}

}  // namespace zt

#endif
