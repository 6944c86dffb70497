// The wrapper's own cost while its task only sleeps, side by side with its
// floor: three kinds of program run at the same time, COPIES of each, on a
// host that also holds OTHERS sleeping processes (started and ended here):
//   - the wrapper standalone (no client),
//   - the wrapper under the client simulator (heartbeats, status messages),
//   - idle_peer, a bare process with only the wrapper's two 0.1 s wake-ups.
//
//   build/bench/wrapper_idle_bench [SECONDS] [--others N] [--copies K] [--wrapper PATH] [--walk]
//       SECONDS  length of each run (default 30)
//       N        other sleeping processes on the host (default 1000)
//       K        copies of each kind (default 4): a single copy's figure
//                depends on which core it wakes on; the mean of several less
//       PATH     the wrapper to measure (default: the one beside this bench),
//                e.g. that of a ZELTA_PORTABLE build
//       --walk   the job has <no_cgroup/>: the family is walked at each poll
//                instead of one read of its cgroup's cpu.stat (as root the
//                cgroup backend is the default)
//
// CPU and wake-ups are read from /proc/PID/task/*/schedstat (nanoseconds on
// the CPU, user and kernel, and the number of times scheduled in), from 2 s
// after the start to 1 s before the task ends, so that start-up and the
// finish are left out; the ratio is the wrapper's CPU over the peer's.
// Processes the wrapper waits for (a `ps` snapshot where /proc is missing)
// are counted apart, from its cutime + cstime. Resident memory (of the first
// copy) is VmRSS and VmHWM of /proc/PID/status at the end of the
// measurement, and the proportional share (Pss of smaps_rollup): most
// resident pages are clean pages of the shared libraries, which every
// process using them shares.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_until(double t) {
    for (double left; (left = t - now()) > 0;) usleep((useconds_t)(left * 1e6));
}

// Seconds on the CPU and the number of times scheduled in (each wake-up
// counts one) of every thread of pid, from schedstat.
struct ThreadTotals {
    double cpu = 0;
    double wakeups = 0;
};

ThreadTotals thread_totals(pid_t pid) {
    ThreadTotals t;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return t;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0, wait_ns = 0, slices = 0;
        if (f >> ns >> wait_ns >> slices) {
            t.cpu += ns / 1e9;
            t.wakeups += (double)slices;
        }
    }
    closedir(d);
    return t;
}

// CPU seconds of pid's waited-for children (fields 16 and 17 of stat).
double children_cpu(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::vector<std::string> fields;
    for (std::string x; in >> x;) fields.push_back(x);
    // fields[0] is field 3 (state); cutime is field 16, cstime field 17.
    if (fields.size() < 15) return -1;
    return (atof(fields[13].c_str()) + atof(fields[14].c_str())) / sysconf(_SC_CLK_TCK);
}

// A "Name:  N kB" line of /proc/PID/<file>, in kB, or -1.
long field_kb(pid_t pid, const char* file, const char* field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
    size_t n = strlen(field);
    for (std::string line; std::getline(f, line);) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return atol(line.c_str() + n + 1);
        }
    }
    return -1;
}

std::string exe_of(pid_t pid) {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return buf;
}

// The child of pid that runs the program at path (zelta_sim runs short-lived
// helpers such as cp before it starts the wrapper), or 0.
pid_t child_running(pid_t pid, const std::string& path) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t c; f >> c;) {
        if (exe_of(c) == path) return c;
    }
    return 0;
}

// A task that writes its fraction done and a checkpoint once and then only
// sleeps, so that every poll reads the one and looks at the other.
void write_job(const std::string& dir, int seconds, bool walk) {
    std::ofstream f(dir + "/job.xml");
    f << "<job_desc>" << (walk ? "<no_cgroup/>" : "")
      << "<task><application>idle_task.sh</application><command_line>" << seconds
      << "</command_line><fraction_done_filename>fraction_done</fraction_done_filename>"
         "<checkpoint_filename>checkpoint</checkpoint_filename></task></job_desc>\n";
    std::string task = dir + "/idle_task.sh";
    std::ofstream t(task);
    t << "#!/bin/sh\necho 0.5 > fraction_done\necho 1 > checkpoint\nexec sleep \"$1\"\n";
    t.close();
    chmod(task.c_str(), 0755);
}

pid_t start(const std::vector<std::string>& argv, const std::string& dir) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> av;
        for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    return pid;
}

// The host's other processes: children that only wait for a signal, and die
// with the bench.
std::vector<pid_t> start_sleepers(int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) pause();
        }
        if (pid < 0) {
            perror("fork");
            break;
        }
        pids.push_back(pid);
    }
    return pids;
}

void end_all(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

// One kind of program, run as several copies at once: their sum evens out
// which core each copy happens to wake on.
struct Group {
    std::vector<pid_t> measured;  // the processes sampled
    std::vector<pid_t> waited;    // the processes to wait for (zelta_sim for its wrapper)
    double cpu = 0, wakeups = 0, children = 0;
    long rss_kb = -1, hwm_kb = -1, pss_kb = -1;  // of the first copy
    int worst_status = 0;

    int vanished = 0;  // measured processes gone before a sample

    // Adds the totals now (sign +1) or subtracts them (sign -1).
    void sample(int sign) {
        for (pid_t pid : measured) {
            ThreadTotals t = thread_totals(pid);
            if (t.wakeups == 0) vanished++;
            cpu += sign * t.cpu;
            wakeups += sign * t.wakeups;
            children += sign * children_cpu(pid);
        }
    }
    void read_memory() {
        if (measured.empty()) return;
        rss_kb = field_kb(measured[0], "status", "VmRSS");
        hwm_kb = field_kb(measured[0], "status", "VmHWM");
        pss_kb = field_kb(measured[0], "smaps_rollup", "Pss");
    }
    // Per copy: percent of one core, wake-ups per second.
    double percent(double span) const { return 100 * cpu / span / (double)measured.size(); }
    double children_percent(double span) const {
        return 100 * children / span / (double)measured.size();
    }
    double wakeups_per_second(double span) const {
        return wakeups / span / (double)measured.size();
    }
};

int exit_status(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30, others = 1000, copies = 4;
    bool walk = false;
    std::string bin = bench::self_dir() + "/..";
    std::string wrapper = bin + "/wrapper", sim = bin + "/zelta_sim";
    std::string peer = bench::self_dir() + "/idle_peer";
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--others") && i + 1 < argc) {
            others = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--copies") && i + 1 < argc) {
            copies = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--wrapper") && i + 1 < argc) {
            wrapper = argv[++i];
        } else if (!strcmp(argv[i], "--walk")) {
            walk = true;
        } else {
            seconds = atoi(argv[i]);
        }
    }
    if (seconds < 6) seconds = 6;
    if (copies < 1) copies = 1;
    for (const std::string& p : {wrapper, sim, peer}) {
        if (access(p.c_str(), X_OK) != 0) {
            fprintf(stderr, "missing %s\n", p.c_str());
            return 1;
        }
    }

    char templ[] = "/tmp/zelta-idle-bench-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    std::string root = templ;
    std::string job = root + "/job";
    mkdir(job.c_str(), 0755);
    write_job(job, seconds, walk);

    std::vector<pid_t> sleepers = start_sleepers(others);
    printf(
        "idle cost while the task only sleeps: %d s runs of %d copies each, side by side, "
        "beside %zu other sleeping processes; the family %s\n",
        seconds, copies, sleepers.size(),
        walk ? "walked (<no_cgroup/>)" : "in a cgroup where one can be made");

    Group w, s, p;
    double t_start = now();
    for (int i = 0; i < copies; i++) {
        std::string n = std::to_string(i);
        std::string alone = root + "/standalone" + n;
        mkdir(alone.c_str(), 0755);
        write_job(alone, seconds, walk);
        w.measured.push_back(start({wrapper}, alone));
        s.waited.push_back(start(
            {sim, "--job", job, "--slot", root + "/slot" + n, "--wrapper", wrapper, "--quiet"},
            root));
        p.measured.push_back(start({peer}, root));
    }
    w.waited = w.measured;
    p.waited = p.measured;
    char* real = realpath(wrapper.c_str(), nullptr);
    std::string wrapper_exe = real ? real : wrapper;
    free(real);
    for (pid_t sim_pid : s.waited) {
        pid_t child = 0;
        while (!(child = child_running(sim_pid, wrapper_exe)) && now() - t_start < 5) {
            usleep(10000);
        }
        if (child) s.measured.push_back(child);
    }
    if (s.measured.size() != s.waited.size()) {
        fprintf(stderr, "zelta_sim did not start the wrapper\n");
        return 1;
    }

    sleep_until(t_start + 2);
    double t0 = now();
    for (Group* g : {&w, &s, &p}) g->sample(-1);
    sleep_until(t_start + seconds - 1);
    double t1 = now();
    for (Group* g : {&w, &s, &p}) {
        g->sample(+1);
        g->read_memory();
    }
    for (pid_t pid : p.measured) kill(pid, SIGKILL);
    for (Group* g : {&w, &s, &p}) {
        for (pid_t pid : g->waited) {
            int st = exit_status(pid);
            if (g != &p && st != 0) g->worst_status = st;
        }
    }
    end_all(sleepers);

    std::string rm = "rm -rf " + root;
    if (system(rm.c_str()) != 0) return 1;
    if (w.vanished || s.vanished || p.vanished) {
        fprintf(stderr, "a measured process ended before its last sample\n");
        return 1;
    }
    double span = t1 - t0;
    double floor = p.percent(span);
    auto ratio = [floor, span](const Group& g) { return floor > 0 ? g.percent(span) / floor : -1; };
    printf("%-30s %12s %16s %12s\n", "per copy", "standalone", "under zelta_sim", "bare peer");
    printf("%-30s %11.4f%% %15.4f%% %11.4f%%\n", "CPU, % of one core", w.percent(span),
           s.percent(span), floor);
    printf("%-30s %12.2f %16.2f %12.2f\n", "ratio to the bare peer", ratio(w), ratio(s), 1.0);
    printf("%-30s %12.1f %16.1f %12.1f\n", "wake-ups per second", w.wakeups_per_second(span),
           s.wakeups_per_second(span), p.wakeups_per_second(span));
    printf("%-30s %11.4f%% %15.4f%% %12s\n", "waited-for children", w.children_percent(span),
           s.children_percent(span), "-");
    printf("%-30s %9ld kB %13ld kB %9ld kB\n", "VmRSS", w.rss_kb, s.rss_kb, p.rss_kb);
    printf("%-30s %9ld kB %13ld kB %9ld kB\n", "VmHWM", w.hwm_kb, s.hwm_kb, p.hwm_kb);
    printf("%-30s %9ld kB %13ld kB %9ld kB\n", "Pss (shared pages split)", w.pss_kb, s.pss_kb,
           p.pss_kb);
    printf("%-30s %12d %16d %12s\n", "worst exit status", w.worst_status, s.worst_status, "-");
    return w.worst_status == 0 && s.worst_status == 0 ? 0 : 1;
}
