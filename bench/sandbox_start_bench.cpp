// Cost of <sandbox/> at a task's start: a task process started as the
// wrapper starts one (lib/spawn), running /bin/true to its end, measured
// side by side in one run: unconfined, and sandboxed (the ruleset built for
// the slot, the project and the program, the task's namespaces with the
// control channel covered, its capabilities dropped, then the ruleset
// enforced in the child before exec). Rounds alternate between the two, so
// that both see the same load.
//
//   build/bench/sandbox_start_bench [--rounds=N] [--uid=N]
//
// 500 rounds by default. --uid (as root): run as that user and group, as an
// unprivileged wrapper does, whose tasks get a user namespace of their own.
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/sandbox.h"
#include "lib/spawn.h"

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Seconds from the start of the plan to the end of the task.
double one_start(const SandboxRequest* req) {
    static char true_path[] = "/bin/true";
    static char* argv[] = {true_path, nullptr};
    double t0 = now();
    SandboxRuleset rs;
    SpawnPlan plan;
    plan.path = true_path;
    plan.argv = argv;
    plan.die_with_parent = true;
    plan.new_session = true;
    plan.lowest_priority = true;
    plan.close_descriptors = true;
    if (req) {
        if (sandbox_build(*req, rs) != 0) return -1;
        plan.sandbox = &rs.confinement;
    }
    pid_t pid = 0;
    int r = spawn_process(plan, pid);
    sandbox_release(rs);
    if (r != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return now() - t0;
}

struct Figures {
    double median = 0, mean = 0, p90 = 0;
};

Figures figures(std::vector<double> v) {
    Figures f;
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    f.median = v[v.size() / 2];
    f.p90 = v[v.size() * 9 / 10];
    for (double x : v) f.mean += x;
    f.mean /= (double)v.size();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 500;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--rounds=", 9) == 0) rounds = atoi(argv[i] + 9);
        if (strncmp(argv[i], "--uid=", 6) == 0) {
            int id = atoi(argv[i] + 6);
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
                perror("--uid");
                return 1;
            }
            // A change of user makes the process undumpable, which leaves
            // its /proc files (the user namespace's maps) to root.
            prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        }
    }
    int abi = sandbox_abi();
    printf("%s\n", sandbox_kernel_line().c_str());
    std::string namespaces = sandbox_namespace_line();
    if (!namespaces.empty()) printf("%s\n", namespaces.c_str());
    if (abi < 1) {
        printf("no Landlock here: nothing to measure\n");
        return 0;
    }
    char slot_template[] = "/tmp/zelta-sandbox-bench-XXXXXX";
    if (!mkdtemp(slot_template)) {
        perror("mkdtemp");
        return 1;
    }
    SandboxRequest req;
    req.slot_dir = slot_template;
    req.read_exec = {"/usr/bin"};
    // A control channel to cover, as in a slot the wrapper runs in.
    std::string channel = std::string(slot_template) + "/zelta_mmap_file";
    FILE* f = fopen(channel.c_str(), "w");
    if (f) fclose(f);
    req.hidden = {channel};
    std::vector<double> plain, confined;
    for (int i = 0; i < rounds + 20; i++) {
        double a = one_start(nullptr), b = one_start(&req);
        if (a < 0 || b < 0) {
            fprintf(stderr, "a task start failed\n");
            unlink(channel.c_str());
            rmdir(slot_template);
            return 1;
        }
        if (i < 20) continue;  // warm-up
        plain.push_back(a);
        confined.push_back(b);
    }
    unlink(channel.c_str());
    rmdir(slot_template);
    Figures p = figures(plain), c = figures(confined);
    printf("task start to end of /bin/true, %d rounds (ms)   median    mean     p90\n", rounds);
    printf("  unconfined                                    %7.3f %7.3f %7.3f\n", p.median * 1e3,
           p.mean * 1e3, p.p90 * 1e3);
    printf("  <sandbox/>                                    %7.3f %7.3f %7.3f\n", c.median * 1e3,
           c.mean * 1e3, c.p90 * 1e3);
    printf(
        "  cost of the sandbox                           %7.3f %7.3f          (goal: at most 2 "
        "ms)\n",
        (c.median - p.median) * 1e3, (c.mean - p.mean) * 1e3);
    return 0;
}
