// Cost of one CPU-time measurement of a process tree with about 1,000
// processes on the machine: the /proc snapshot side by side with the
// ps-command snapshot.
//
//   build/bench/procinfo_bench [--procs=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/procinfo.h"

namespace {

// Filled by start_sleepers and emptied by stop_sleepers; holds only children forked here, so its
// size is the number this program added.
std::vector<pid_t> sleepers;

// Counts the /proc entries whose names begin with a digit, one per process. Returns 0 if /proc
// can't be opened, and start_sleepers then forks the full target.
int count_processes() {
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') n++;
    }
    closedir(d);
    return n;
}

// Sleeping children until the machine holds about `target` processes.
void start_sleepers(int target) {
    // The machine is counted once, then n rises by one per fork: with 240 processes and a target
    // of 1000, 760 children start; at or above the target, none do.
    for (int n = count_processes(); n < target; n++) {
        pid_t p = fork();
        if (p == 0) {
            // The child must never leave this loop, or it would go on forking and run the
            // benchmarks itself.
            for (;;) pause();
        }
        if (p < 0) {
            perror("fork");
            break;
        }
        sleepers.push_back(p);
    }
}

void stop_sleepers() {
    for (pid_t p : sleepers) kill(p, SIGKILL);
    // Reaping starts only after every child has been signalled, so their exits overlap.
    for (pid_t p : sleepers) waitpid(p, nullptr, 0);
    sleepers.clear();
}

void tree_cpu(benchmark::State& state, ProcinfoSource source) {
    size_t listed = 0;
    for (auto _ : state) {
        // A fresh table in each iteration keeps the snapshot's cost inside the measured time.
        ProcMap table;
        if (procinfo_setup(table, source)) state.SkipWithError("snapshot failed");
        PROCINFO total;
        total.pid = getpid();
        procinfo_app(total, nullptr, table, nullptr);
        benchmark::DoNotOptimize(total.cpu_seconds);
        listed = table.size();
    }
    state.counters["processes"] = static_cast<double>(listed);
}

void BM_TreeCpu_proc(benchmark::State& state) { tree_cpu(state, PROCINFO_SOURCE_PROC); }
void BM_TreeCpu_ps_command(benchmark::State& state) { tree_cpu(state, PROCINFO_SOURCE_PS); }

void BM_process_tree_cpu_time(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(getpid()));
}

}  // namespace

BENCHMARK(BM_TreeCpu_proc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeCpu_ps_command)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_process_tree_cpu_time)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    int target = 1000;
    std::vector<char*> args;
    for (int i = 0; i < argc; i++) {
        // Taken out here so that the benchmark library sees only its own flags; 8 is the prefix
        // length, so "--procs=200" gives 200.
        if (strncmp(argv[i], "--procs=", 8) == 0) {
            target = atoi(argv[i] + 8);
        } else {
            args.push_back(argv[i]);
        }
    }
    int bench_argc = static_cast<int>(args.size());
    benchmark::Initialize(&bench_argc, args.data());
    start_sleepers(target);
    printf("processes on the machine: %d (%zu started here); snapshot source used: %s\n",
           count_processes(), sleepers.size(),
           procinfo_source() == PROCINFO_SOURCE_PROC ? "/proc" : "ps command");
    fflush(stdout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_sleepers();
    return 0;
}
