// What the wrapper adds to each task of a job of many short tasks, side by
// side with a shell loop that runs the same programs one after another:
//   (a) TASKS tasks of /bin/true (1000 by default),
//   (b) 40 tasks of /bin/sleep 0.05.
// The wrapper runs standalone (no client) in a fresh slot per run, with a
// job.xml of one <task> element per task. Its figure is the run's wall time
// less that of a job with no task (start-up, and the finish's fixed wait),
// so that what is compared is the cost of the tasks alone.
//
//   build/bench/task_loop_bench [--tasks N] [--repeat R] [--dir PARENT]... [--wrapper PATH]
//       N       tasks of /bin/true in (a) (default 1000)
//       R       runs of each kind; the fastest counts (default 1)
//       PARENT  where the slots are made; may be given more than once
//               (default: $TMPDIR or /tmp, and /dev/shm where it exists: on
//               tmpfs a flush to the disk costs nothing, which shows how much
//               of a task's cost is the checkpoint's waits for the disk)
//       PATH    the wrapper to measure (default: the one beside this bench)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

struct Workload {
    std::string label;
    int count;
    std::string program;
    std::string argument;  // "" for none
};

std::string job_xml(const Workload& w, int count) {
    std::string text = "<job_desc>\n";
    for (int i = 0; i < count; i++) {
        text += "<task><application>" + w.program + "</application>";
        if (!w.argument.empty()) text += "<command_line>" + w.argument + "</command_line>";
        text += "</task>\n";
    }
    return text + "</job_desc>\n";
}

// Runs argv in dir with its streams on /dev/null; its exit status (128 +
// the signal when killed), -1 when it could not be started.
int run_in(const std::string& dir, const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid < 0) return -1;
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
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// One run of the wrapper on `count` tasks of the workload in a fresh slot
// below parent: its wall time, or -1 when it failed or did not complete them.
double wrapper_run(const std::string& wrapper, const std::string& parent, const Workload& w,
                   int count) {
    std::string slot = parent + "/zelta-task-loop-XXXXXX";
    std::vector<char> buf(slot.begin(), slot.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return -1;
    slot = buf.data();
    double t = -1;
    if (bench::write_all(slot + "/job.xml", job_xml(w, count))) {
        int status = 0;
        double took = bench::seconds([&] { status = run_in(slot, {wrapper}); });
        std::ifstream log(slot + "/stderr.txt");
        std::stringstream text;
        text << log.rdbuf();
        std::string want =
            "run ended: " + std::to_string(count) + " of " + std::to_string(count) + " tasks";
        if (status == 0 && text.str().find(want) != std::string::npos) {
            t = took;
        } else {
            fprintf(stderr, "the wrapper in %s ended with %d; its run log:\n%s\n", slot.c_str(),
                    status, text.str().c_str());
        }
    }
    bench::shell("rm -rf '" + slot + "'");
    return t;
}

double shell_loop(const std::string& parent, const Workload& w, int count) {
    std::string call = w.program + (w.argument.empty() ? "" : " " + w.argument);
    std::string script =
        "i=0; while [ $i -lt " + std::to_string(count) + " ]; do " + call + "; i=$((i+1)); done";
    int status = 0;
    double t = bench::seconds([&] { status = run_in(parent, {"/bin/sh", "-c", script}); });
    return status == 0 ? t : -1;
}

// The fastest of `repeat` runs; -1 when one failed.
template <typename RUN>
double fastest(int repeat, RUN run) {
    double best = -1;
    for (int i = 0; i < repeat; i++) {
        double t = run();
        if (t < 0) return -1;
        if (best < 0 || t < best) best = t;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int tasks = 1000, repeat = 1;
    std::vector<std::string> parents;
    std::string wrapper = bench::self_dir() + "/../wrapper";
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--tasks") && i + 1 < argc) {
            tasks = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--repeat") && i + 1 < argc) {
            repeat = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--dir") && i + 1 < argc) {
            parents.push_back(argv[++i]);
        } else if (!strcmp(argv[i], "--wrapper") && i + 1 < argc) {
            wrapper = argv[++i];
        } else {
            fprintf(stderr,
                    "usage: %s [--tasks N] [--repeat R] [--dir PARENT]... [--wrapper PATH]\n",
                    argv[0]);
            return 2;
        }
    }
    if (tasks < 1) tasks = 1;
    if (repeat < 1) repeat = 1;
    if (access(wrapper.c_str(), X_OK) != 0) {
        fprintf(stderr, "missing %s\n", wrapper.c_str());
        return 1;
    }
    if (parents.empty()) {
        const char* tmp = getenv("TMPDIR");
        parents.push_back(tmp && *tmp ? tmp : "/tmp");
        struct stat st;
        if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) {
            parents.push_back("/dev/shm");
        }
    }
    const Workload loads[] = {
        {std::to_string(tasks) + " x /bin/true", tasks, "/bin/true", ""},
        {"40 x /bin/sleep 0.05", 40, "/bin/sleep", "0.05"},
    };

    bool failed = false;
    for (const std::string& parent : parents) {
        const Workload empty{"", 0, "/bin/true", ""};
        double fixed = fastest(repeat, [&] { return wrapper_run(wrapper, parent, empty, 0); });
        if (fixed < 0) {
            failed = true;
            continue;
        }
        printf(
            "slots in %s; a job with no task takes %.3f s (start-up and finish), left out below\n",
            parent.c_str(), fixed);
        printf("  %-24s %12s %12s %8s %14s %14s\n", "", "wrapper s", "shell s", "ratio",
               "wrapper ms/task", "shell ms/task");
        for (const Workload& w : loads) {
            double whole =
                fastest(repeat, [&] { return wrapper_run(wrapper, parent, w, w.count); });
            double sh = fastest(repeat, [&] { return shell_loop(parent, w, w.count); });
            if (whole < 0 || sh < 0) {
                printf("  %-24s failed\n", w.label.c_str());
                failed = true;
                continue;
            }
            double tasks_alone = std::max(whole - fixed, 0.0);
            printf("  %-24s %12.3f %12.3f %8.2f %14.3f %14.3f\n", w.label.c_str(), tasks_alone, sh,
                   sh > 0 ? tasks_alone / sh : 0.0, 1000 * tasks_alone / w.count,
                   1000 * sh / w.count);
        }
    }
    return failed ? 1 : 0;
}
