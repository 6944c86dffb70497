// Cost of one CPU-time snapshot of a job's process family: a job of 5
// processes with 1,000 other processes started beside it (and whatever else
// the host runs), measured side by
// side in one run: the job's cgroup (its cgroup.procs, each member's stat
// for the memory figure, and cpu.stat; where this process may make a
// cgroup), the walk through the kernel's children lists, the full scan of
// /proc, and the `ps` command's table walked from the root.
//
//   build/bench/process_family_bench [--others=N] [--rounds=N]   (N others, 1000 by default)
//
// It starts its own job and its own sleeping processes (children of one
// helper that is no member of the family) and ends them all before it exits.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/process_family.h"
#include "lib/procinfo.h"

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int count_processes() {
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') n++;
    }
    closedir(d);
    return n;
}

[[noreturn]] void idle() {
    for (;;) pause();
}

// A helper in a session of its own with `n` sleeping children; they die with
// it (parent-death signal), and all are ended through its process group.
pid_t start_crowd(int n, int ready_fd) {
    pid_t helper = fork();
    if (helper != 0) return helper;
    setsid();
    for (int i = 0; i < n; i++) {
        pid_t p = fork();
        if (p == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            idle();
        }
        if (p < 0) break;
    }
    char c = 'r';
    if (write(ready_fd, &c, 1) != 1) _exit(1);
    idle();
}

// The job: a task with two children, one of which has two children (5).
pid_t start_job() {
    pid_t task = fork();
    if (task != 0) return task;
    setsid();
    for (int i = 0; i < 2; i++) {
        if (fork() == 0) {
            if (i == 0) {
                for (int j = 0; j < 2; j++) {
                    if (fork() == 0) idle();
                }
            }
            idle();
        }
    }
    idle();
}

// Microseconds per call of f, the median of `rounds` rounds of `per_round` calls.
template <typename F>
double time_us(F f, int rounds, int per_round) {
    std::vector<double> t;
    for (int r = 0; r < rounds; r++) {
        double start = now();
        for (int i = 0; i < per_round; i++) f();
        t.push_back((now() - start) / per_round * 1e6);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int others = 1000;
    int rounds = 5;
    for (int i = 1; i < argc; i++) {
        if (!strncmp(argv[i], "--others=", 9)) others = atoi(argv[i] + 9);
        if (!strncmp(argv[i], "--rounds=", 9)) rounds = std::max(1, atoi(argv[i] + 9));
    }
    int ready[2];
    if (pipe(ready) != 0) return 1;
    int extra = std::max(0, others);
    pid_t crowd = start_crowd(extra, ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) return 1;
    pid_t task = start_job();

    ProcessFamily walk;
    walk.exclude(crowd);
    ProcessFamily scan;
    scan.exclude(crowd);
    scan.set_discovery(FAMILY_SCAN);
    // Until the job's five processes are all there.
    for (int i = 0; i < 1000 && walk.live_count() < 5; i++) {
        walk.refresh();
        usleep(1000);
    }
    scan.refresh();
    size_t ps_members = 0;
    auto ps_snapshot = [&] {
        ProcMap table;
        procinfo_setup(table, PROCINFO_SOURCE_PS);
        // The root's children but the helper, and their trees.
        std::vector<int> roots;
        auto self = table.find(getpid());
        if (self != table.end()) {
            for (int child : self->second.children) {
                if (child != crowd) roots.push_back(child);
            }
        }
        PROCINFO total;
        total.pid = -1;
        procinfo_app(total, &roots, table, nullptr);
        ps_members = 0;
        for (auto& e : table) ps_members += e.second.visited;
        return total.cpu_seconds;
    };
    ps_snapshot();

    // The ps count holds the shell and the ps command, children of the root
    // while the table is read.
    printf(
        "processes on the host: %d (%d started here beside the job); job: %zu processes "
        "(walk), %zu (scan), %zu (ps)\n",
        count_processes(), extra, walk.live_count(), scan.live_count(), ps_members);
    // refresh() first: cpu_seconds() alone reuses a walk younger than 50 ms.
    double walk_us = time_us(
        [&] {
            walk.refresh();
            walk.cpu_seconds();
        },
        rounds, 200);
    double scan_us = time_us(
        [&] {
            scan.refresh();
            scan.cpu_seconds();
        },
        rounds, 20);

    // The same job's shape in a cgroup of the family.
    ProcessFamily in_cgroup;
    in_cgroup.exclude(crowd);
    in_cgroup.exclude(task);
    std::string why;
    double cgroup_us = -1;
    if (in_cgroup.open_cgroup("/tmp/zelta-family-bench-" + std::to_string(getpid()), why) == 0) {
        const char* argv[] = {"/bin/sh", "-c",
                              "sleep 1000 & (sleep 1000 & sleep 1000 & wait) & wait", nullptr};
        SpawnPlan plan;
        plan.path = argv[0];
        plan.argv = const_cast<char* const*>(argv);
        pid_t sh = 0;
        if (in_cgroup.spawn(plan, sh) == 0) {
            for (int i = 0; i < 1000 && in_cgroup.live_count() < 5; i++) {
                in_cgroup.refresh();
                usleep(1000);
            }
            cgroup_us = time_us(
                [&] {
                    in_cgroup.refresh();
                    in_cgroup.cpu_seconds();
                },
                rounds, 200);
        }
    }
    double ps_us = time_us([&] { ps_snapshot(); }, rounds, 3);
    printf("one tree-CPU snapshot of the job:\n");
    if (cgroup_us >= 0) {
        printf("  its cgroup                  %10.1f us  (%zu members)\n", cgroup_us,
               in_cgroup.live_count());
    } else {
        printf("  its cgroup                  (none: %s)\n", why.c_str());
    }
    printf("  walk of the children lists  %10.1f us\n", walk_us);
    printf("  full scan of /proc          %10.1f us  (%.0f x the walk)\n", scan_us,
           scan_us / walk_us);
    printf("  ps command                  %10.1f us  (%.0f x the walk)\n", ps_us, ps_us / walk_us);

    if (cgroup_us >= 0) {
        in_cgroup.end(0, {0, 0, 2});
        in_cgroup.remove_record();
    }
    kill(-task, SIGKILL);
    kill(-crowd, SIGKILL);
    while (wait(nullptr) > 0) {
    }
    return 0;
}
