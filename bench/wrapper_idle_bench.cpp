// The wrapper's own CPU time while its task only sleeps, scaled to one
// minute: standalone (no client) side by side with the wrapper under the
// client simulator (heartbeats, status messages).
//
//   build/bench/wrapper_idle_bench [SECONDS]     (default 30 s per run)
//
// The wrapper's threads are measured from /proc/PID/task/*/schedstat
// (nanoseconds on the CPU) between 2 s after the start and 1 s before the
// task ends, so start-up and the finish are left out. The short-lived
// processes the wrapper runs to read the process table are counted apart,
// from the wrapper's waited-for children (cutime + cstime).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string s = buf;
    return s.substr(0, s.rfind('/'));
}

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Seconds on the CPU of every thread of pid.
double thread_cpu(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    double total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (f >> ns) total += ns / 1e9;
    }
    closedir(d);
    return total;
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

pid_t first_child(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t c = 0;
    f >> c;
    return c;
}

void write_job(const std::string& dir, int seconds) {
    std::ofstream f(dir + "/job.xml");
    f << "<job_desc><task><application>/bin/sleep</application><command_line>" << seconds
      << "</command_line></task></job_desc>\n";
}

struct Figures {
    double wrapper = -1;   // CPU seconds of the wrapper's threads per minute
    double snapshots = -1;  // CPU seconds of its process-table readers per minute
    int status = -1;
};

Figures measure(const std::vector<std::string>& argv, const std::string& dir, bool under_sim,
                int seconds) {
    Figures fig;
    pid_t top = fork();
    if (top == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> av;
        for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    double start = now();
    pid_t wrapper = top;
    if (under_sim) {
        while (!(wrapper = first_child(top)) && now() - start < 5) usleep(10000);
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    double t0 = now(), c0 = thread_cpu(wrapper), k0 = children_cpu(wrapper);
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds((seconds - 3) * 1000));
    double t1 = now(), c1 = thread_cpu(wrapper), k1 = children_cpu(wrapper);
    int st = 0;
    waitpid(top, &st, 0);
    fig.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    double minutes = (t1 - t0) / 60;
    fig.wrapper = (c1 - c0) / minutes;
    fig.snapshots = (k1 - k0) / minutes;
    return fig;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 30;
    if (seconds < 6) seconds = 6;
    std::string bin = self_dir() + "/..";
    std::string wrapper = bin + "/wrapper", sim = bin + "/zelta_sim";

    char templ[] = "/tmp/zelta-idle-bench-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    std::string root = templ;
    std::string alone = root + "/standalone", job = root + "/job", slot = root + "/slot";
    mkdir(alone.c_str(), 0755);
    mkdir(job.c_str(), 0755);
    write_job(alone, seconds);
    write_job(job, seconds);

    printf("wrapper CPU per minute of a task that only sleeps (%d s runs)\n", seconds);
    Figures a = measure({wrapper}, alone, false, seconds);
    Figures b = {};
    bool have_sim = access(sim.c_str(), X_OK) == 0;
    if (have_sim) {
        b = measure({sim, "--job", job, "--slot", slot, "--wrapper", wrapper, "--quiet"}, root,
                    true, seconds);
    }
    printf("%-28s %14s %16s\n", "", "standalone", "under zelta_sim");
    printf("%-28s %12.1f ms %14.1f ms\n", "wrapper threads", a.wrapper * 1e3,
           have_sim ? b.wrapper * 1e3 : -1);
    printf("%-28s %12.1f ms %14.1f ms\n", "process-table snapshots", a.snapshots * 1e3,
           have_sim ? b.snapshots * 1e3 : -1);
    printf("%-28s %15d %17d\n", "exit status", a.status, have_sim ? b.status : -1);
    std::string rm = "rm -rf " + root;
    if (system(rm.c_str()) != 0) return 1;
    return 0;
}
