// Signals to the calling process's descendants: see descendants.h.
#include "lib/descendants.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "lib/procinfo.h"

namespace {

ProcessIdentity identity_of(const PROCINFO& p) { return ProcessIdentity{p.pid, p.start_time}; }

// One snapshot: the identities of `root`'s descendants into `list` and, when
// `other` is in the table with a start time, its identity into *other_id.
// False (list empty) when the table cannot be read.
bool read_identities(int root, std::vector<ProcessIdentity>& list, int other = 0,
                     ProcessIdentity* other_id = nullptr) {
    list.clear();
    ProcMap table;
    if (procinfo_setup(table)) return false;
    if (other_id) {
        auto it = table.find(other);
        if (it != table.end() && it->second.start_time) *other_id = identity_of(it->second);
    }
    std::vector<int> ids;
    list_descendants(table, root, ids);
    for (int id : ids) {
        auto it = table.find(id);
        if (it != table.end() && it->second.start_time) list.push_back(identity_of(it->second));
    }
    return true;
}

// A stopped process holds SIGTERM pending until it is continued; without the
// SIGCONT a suspended task would stay stopped for ever after the wrapper has
// gone.
void terminate(const ProcessIdentity& id) {
    if (signal_identity(id, SIGTERM) == 0) signal_identity(id, SIGCONT);
}

// A whole second, resumed after the signals that cut it short: in the
// wrapper the runtime's interval timer interrupts the main thread ten times a
// second, and a plain sleep(1) would make the ten checks last one second.
void sleep_one_second() {
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

void get_descendant_identities(int pid, std::vector<ProcessIdentity>& list) {
    read_identities(pid, list);
}

void kill_all(const std::vector<ProcessIdentity>& list) {
    for (const ProcessIdentity& id : list) terminate(id);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<ProcessIdentity> list;
    read_identities(getpid(), list);
    for (const ProcessIdentity& id : list) signal_identity(id, resume ? SIGCONT : SIGSTOP);
}

void kill_descendants(int pid) {
    std::vector<ProcessIdentity> list;
    ProcessIdentity target;
    read_identities(getpid(), list, pid, &target);
    if (pid == 0) {
        kill_all(list);
        return;
    }
    terminate(target);  // pid 0 (not found) is refused
    // Only the caller's own children can be waited for; the ids of the
    // others are no use here.
    std::vector<int> ids;
    for (const ProcessIdentity& id : list) ids.push_back(id.pid);
    for (int i = 0; i < 10; i++) {
        if (!any_process_exists(ids)) return;
        sleep_one_second();
    }
    kill_all(list);
    read_identities(getpid(), list);
    kill_all(list);
}
