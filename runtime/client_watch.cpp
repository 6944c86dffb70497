#include "runtime/client_watch.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/process_family.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace {

struct ClientWatch {
    int pid = 0;      // the id watched; 0 before the first call
    pid_t owner = 0;  // the process that opened the watch
    int pidfd = -1;   // holds the client's process; -1 without one
    bool was_parent = false;
    unsigned long long own_start = 0;  // this process's start (ticks since boot); 0: unknown
    bool gone = false;
};

ClientWatch watch;

// True when the process that pid names now has ended without being reaped,
// or started after this process: either way it is not the client.
bool not_the_client(int pid) {
    ProcStat st;
    // Unreadable (/proc hidden or absent): nothing to tell; the other checks decide.
    if (!read_proc_stat(pid, st)) return false;
    return process_ended(st) || (watch.own_start > 0 && st.start_time > watch.own_start);
}

void open_watch(int pid) {
    if (watch.pidfd >= 0) close(watch.pidfd);
    watch = ClientWatch();
    watch.pid = pid;
    watch.owner = getpid();
    if (pid <= 0) return;
    ProcStat self;
    if (read_proc_stat((int)getpid(), self)) watch.own_start = self.start_time;
    watch.was_parent = getppid() == pid;
    // pidfd_open makes its descriptor close-on-exec. Any failure but ESRCH
    // (ENOSYS before 5.3, EPERM from a container's seccomp filter, no
    // descriptor free) leaves the checks that need none.
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0 && errno == ESRCH) {
        watch.gone = true;
        return;
    }
    watch.pidfd = fd;
    // Made once the pidfd is open: if the process the id names now started
    // before this one, the pidfd holds the client itself, and its end is all
    // that is left to watch for. Otherwise the client had gone before the
    // watch opened and the pidfd holds the process that took its id.
    if (not_the_client(pid)) watch.gone = true;
}

bool pidfd_readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return r > 0;
}

}  // namespace

bool client_watch_gone(int client_pid) {
    // A child forked after the opening has a parent and a start of its own.
    if (client_pid != watch.pid || getpid() != watch.owner) open_watch(client_pid);
    if (client_pid <= 0) return false;
    if (watch.gone) return true;
    if (watch.was_parent && getppid() != client_pid) {
        watch.gone = true;
    } else if (watch.pidfd >= 0) {
        watch.gone = pidfd_readable(watch.pidfd);
    } else {
        // The null signal finds a process that still has the id (EPERM: one
        // that may not be signalled, which exists); the start time says
        // whether it is still the client.
        watch.gone = (kill(client_pid, 0) == -1 && errno == ESRCH) || not_the_client(client_pid);
    }
    if (watch.gone && watch.pidfd >= 0) {
        close(watch.pidfd);
        watch.pidfd = -1;
    }
    return watch.gone;
}
