// The batch's reading of a job's run log (stderr.txt): the figures of its
// last run, "-" (negative) where a line is absent.
#include "tools/batch.h"

#include <gtest/gtest.h>

namespace {

TEST(BatchRunLog, TakesTheLastLineOfEachKind) {
    struct Case {
        const char* text;
        double cpu, peak, average, memory;
        const char* app_status;
    } cases[] = {
        {"", -1, -1, -1, -1, ""},
        {"13:02:01 (77): run ended: 1 of 1 tasks completed, job CPU time 12.50 s, elapsed 3.0 s, "
         "exit status 0 (every task completed)\n",
         12.5, -1, -1, -1, ""},
        {"13:02:01 (77): used: 3.0 cores at most (2.4 on average) with --nthreads 1; peak memory "
         "212 MB; slot 48 MB on disk\n",
         -1, 3.0, 2.4, 212, ""},
        // An earlier run's lines, then the last run's; text of a task in between.
        {"09:00:00 (5): used: 1.0 cores at most (0.5 on average) with --nthreads 1; peak memory "
         "3 GB; slot 1 MB on disk\n"
         "app exit status: 0x9\n"
         "a task's own line: used: 9.0 cores at most (9.0 on average)\n"
         "09:00:09 (6): used: 2.0 cores at most (1.5 on average) with --nthreads 2; peak memory "
         "1.5 GB; slot 1 MB on disk\n"
         "09:00:09 (6): run ended: 0 of 2 tasks completed, job CPU time 0.25 s, elapsed 1.0 s, "
         "exit status 195 (task 1 failed with wait status 0x300)\n"
         "app exit status: 0x300\n",
         0.25, 2.0, 1.5, 1500, "0x300"},
        // A line cut short (the wrapper killed while writing it) is no figure.
        {"10:00:00 (8): used: 2.0 cores", -1, -1, -1, -1, ""},
        {"10:00:00 (8): used: 2.0 cores at most (1.0 on average); peak memory 900 kB", -1, 2.0, 1.0,
         0.9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JobRunLog l = read_job_run_log(c.text);
        EXPECT_DOUBLE_EQ(c.cpu, l.cpu);
        EXPECT_DOUBLE_EQ(c.peak, l.cores_peak);
        EXPECT_DOUBLE_EQ(c.average, l.cores_average);
        EXPECT_DOUBLE_EQ(c.memory, l.peak_memory_mb);
        EXPECT_EQ(c.app_status, l.app_exit_status);
    }
}

}  // namespace
