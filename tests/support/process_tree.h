// Live process trees for the tests of the process table and of signals to
// descendants: a fixture that forks them and kills what is left, and probes
// of a process's state and CPU account.
#ifndef ZELTA_TESTS_SUPPORT_PROCESS_TREE_H
#define ZELTA_TESTS_SUPPORT_PROCESS_TREE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace zt {

// Processes a test starts; whatever is left is killed at the end.
struct Procs {
    std::vector<pid_t> all;       // every process started, at any depth
    std::vector<pid_t> children;  // those that are this process's children
    int report[2] = {-1, -1};     // descendants write their ids here

    Procs() { EXPECT_EQ(0, pipe(report)); }
    ~Procs() {
        collect();
        for (pid_t p : all) {
            kill(p, SIGKILL);
            kill(p, SIGCONT);
        }
        for (pid_t p : children) waitpid(p, nullptr, 0);
        close(report[0]);
        close(report[1]);
    }
    // Forks a child of this process running body (then _exit(0)).
    pid_t child(const std::function<void()>& body) {
        pid_t p = fork();
        if (p == 0) {
            body();
            _exit(0);
        }
        all.push_back(p);
        children.push_back(p);
        return p;
    }
    // Reads the ids that descendants reported with `tell`.
    void collect() {
        fcntl(report[0], F_SETFL, O_NONBLOCK);
        pid_t p;
        while (read(report[0], &p, sizeof p) == sizeof p) all.push_back(p);
    }
    // Waits for n reported ids and returns them in order of report.
    std::vector<pid_t> expect_reports(size_t n) {
        std::vector<pid_t> got;
        while (got.size() < n) {
            pid_t p;
            if (read(report[0], &p, sizeof p) != sizeof p) break;
            got.push_back(p);
            all.push_back(p);
        }
        return got;
    }
    // In a descendant: forks a process running body and reports its id.
    pid_t spawn_in_child(const std::function<void()>& body) {
        pid_t p = fork();
        if (p == 0) {
            body();
            _exit(0);
        }
        tell(p);
        return p;
    }
    void tell(pid_t p) const {
        if (write(report[1], &p, sizeof p) != sizeof p) _exit(3);
    }
};

// Spins for ever.
[[noreturn]] void burn();
// Pauses for ever.
[[noreturn]] void idle();
// Burns about `seconds` of CPU time of its own, then returns.
void burn_for(double seconds);
// The state letter of /proc/<pid>/stat ('?' when there is no such process).
char state_of(pid_t pid);
// The kernel's scheduler account of a process (nanoseconds on a CPU), which
// is kept apart from the tick-based user and system times.
double run_seconds(pid_t pid);
// Reaps pid if it is an ended child; true when it has gone or is a zombie.
bool reaped_or_gone(pid_t pid);

}  // namespace zt

#endif
