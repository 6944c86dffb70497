// zelta_sim --batch beside the same jobs run one after another under the
// simulator: N jobs whose one task takes S seconds, in K slots at once. The
// goal is a batch within 1.2 times an eighth (1/K) of the one-after-another
// time. A job's own time includes the wrapper's poll (up to 1 s after its
// task ends) and the 2 s that zelta_finish waits, in both figures alike.
//   batch_bench [--jobs N] [--seconds S] [--slots K]   (default 50, 2, 8)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench/bench_support.h"

int main(int argc, char** argv) {
    int jobs = 50, slots = 8;
    double task_seconds = 2;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--jobs") && i + 1 < argc) {
            jobs = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
            task_seconds = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--slots") && i + 1 < argc) {
            slots = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: batch_bench [--jobs N] [--seconds S] [--slots K]\n");
            return 2;
        }
    }
    if (jobs < 1 || slots < 1 || !(task_seconds >= 0)) {
        fprintf(stderr, "batch_bench: --jobs and --slots want 1 or more, --seconds 0 or more\n");
        return 2;
    }
    std::string bin = bench::self_dir() + "/..";
    std::string sim = bin + "/zelta_sim", wrapper = bin + "/wrapper";
    const char* tmp = getenv("TMPDIR");
    std::string dir = bench::enter_temp_dir(tmp && *tmp ? tmp : "/tmp", "zelta-batch-bench");
    if (dir.empty()) return 1;
    mkdir("jobs", 0755);
    char xml[256];
    snprintf(xml, sizeof xml,
             "<job_desc><task><application>/bin/sleep</application>"
             "<command_line>%g</command_line></task></job_desc>\n",
             task_seconds);
    for (int i = 0; i < jobs; i++) {
        char name[64];
        snprintf(name, sizeof name, "jobs/job-%03d", i);
        mkdir(name, 0755);
        bench::write_all(std::string(name) + "/job.xml", xml);
    }
    printf("%d jobs, each one task of %g s; zelta_sim %s\n", jobs, task_seconds, sim.c_str());
    fflush(stdout);

    int failed = 0;
    double one_by_one = bench::seconds([&] {
        for (int i = 0; i < jobs; i++) {
            char cmd[1024];
            snprintf(cmd, sizeof cmd,
                     "'%s' --wrapper '%s' --quiet --job jobs/job-%03d --slot one/job-%03d",
                     sim.c_str(), wrapper.c_str(), i, i);
            mkdir("one", 0755);
            failed += bench::shell(cmd) != 0;
        }
    });
    printf("one after another:      %7.1f s  (%.2f s a job; an eighth: %.1f s)\n", one_by_one,
           one_by_one / jobs, one_by_one / slots);
    fflush(stdout);

    char cmd[1024];
    snprintf(cmd, sizeof cmd,
             "'%s' --wrapper '%s' --batch jobs --slots %d --slot batch --batch-csv batch.csv "
             ">batch.out",
             sim.c_str(), wrapper.c_str(), slots);
    int batch_status = 0;
    double batch = bench::seconds([&] { batch_status = bench::shell(cmd); });
    double goal = 1.2 * one_by_one / slots;
    printf(
        "zelta_sim --batch, %d slots: %5.1f s  (%.2f x 1/%d of one after another; goal 1.2 x,"
        " %.1f s)%s\n",
        slots, batch, batch / (one_by_one / slots), slots, goal, batch <= goal ? "" : "  MISSED");
    if (failed || batch_status != 0) {
        printf("jobs that did not complete: %d one after another; batch exit status %d\n", failed,
               batch_status);
    }
    if (chdir("/") != 0) return 1;
    bench::shell("rm -rf '" + dir + "'");
    return failed || batch_status != 0 ? 1 : 0;
}
