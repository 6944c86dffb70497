// Auxiliary programs: see program.h.
#include "lib/program.h"

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "lib/spawn.h"
#include "lib/util.h"

int run_program(const char* dir, const char* file, int /*argc*/, char* const* argv, double wait,
                int& pid) {
    SpawnPlan plan;
    plan.path = file;
    plan.argv = argv;
    plan.dir = dir;
    // The program starts with no signal blocked, even when the calling thread blocks some.
    plan.mask = SpawnMask::none;
    plan.exec_failure_label = "execv: ";
    plan.exec_failure_status = SPAWN_STATUS_ERRNO;
    pid_t child;
    if (spawn_process(plan, child)) return -1;
    if (wait != 0) {
        zelta_sleep(3.0);
        int status;
        // This also reaps a child that has ended, so the caller gets no pid to wait for.
        if (waitpid(child, &status, WNOHANG) == child) return -1;
    }
    pid = child;
    return 0;
}

bool child_running_or_reap(int pid) {
    // waitpid() with 0 or -1 would reap some other child.
    if (pid <= 0) return false;
    int status;
    // 0 means still running; the pid itself (just reaped) and -1 (no such child) both give false.
    return waitpid(pid, &status, WNOHANG) == 0;
}

int kill_program(int pid) {
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return kill(pid, SIGKILL);
}
