// zelta_sim --batch: many job directories, each run in a slot of its own
// under a session of its own, and one summary of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "slot.h"

namespace {

// A batch directory of jobs, and the directory its slots go to.
struct BatchDir {
    // Jobs and slots stay in separate temporary directories because `run()` also puts `batch.out`
    // there and the tests put `sum.csv` there. Neither file nor the slots can then turn up among
    // the jobs being batched.
    zt::TempDir jobs{"zelta-batch"};
    zt::TempDir slots{"zelta-batch-slots"};
    std::string out;

    // Makes the directory `name` with a `job.xml` built from `tasks`. `run.sh` is written only
    // when `script` is not empty, so a job whose application needs no script gets none.
    void job(const std::string& name, const std::string& tasks,
             const std::string& script = "") const {
        std::string dir = jobs.path(name);
        mkdir(dir.c_str(), 0755);
        zt::write_file(dir + "/job.xml", zt::job_xml(tasks));
        if (!script.empty()) zt::write_file(dir + "/run.sh", script);
    }
    // The `s/` here must match the `--slot` argument in `run()`: the batch names each slot after
    // its job directory, below that path.
    std::string slot(const std::string& job) const { return slots.path("s/" + job); }
    // Runs the batch to its end with the fixed arguments first and the test's own after them. The
    // combined command line needs both members, so jobs must be added before the call.
    zt::RunResult run(std::vector<std::string> args, double timeout = 120) {
        std::vector<std::string> argv{zt::sim_path(),  "--batch",   jobs.dir,          "--slot",
                                      slots.path("s"), "--wrapper", zt::wrapper_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        zt::RunResult r = zt::run(argv, slots.dir, timeout, slots.path("batch.out"));
        // `out` is replaced on every call, so a failure message that streams it shows the latest
        // run only.
        out = zt::read_file(slots.path("batch.out"));
        return r;
    }
};

// The CSV summary as one map of column to value per job.
std::map<std::string, std::map<std::string, std::string>> read_csv(const std::string& path) {
    // Rows are keyed by their first field, the job's name. Lines are read before quotes are looked
    // at, so a field must not contain a line break.
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::istringstream in(zt::read_file(path));
    std::string line;
    std::vector<std::string> header;
    auto split = [](const std::string& l) {
        // Starting with one empty field keeps `back()` valid for the first character. For example,
        // `a,"x, ""y"""` gives the two fields `a` and `x, "y"`: the quoted comma is kept and each
        // doubled quote becomes one.
        std::vector<std::string> fields{""};
        bool quoted = false;
        for (size_t i = 0; i < l.size(); i++) {
            char c = l[i];
            // The doubled quote has to be tested before the single one, which would otherwise
            // toggle `quoted` twice and lose the character.
            if (c == '"' && quoted && i + 1 < l.size() && l[i + 1] == '"') {
                fields.back() += '"';
                i++;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                fields.push_back("");
            } else {
                fields.back() += c;
            }
        }
        return fields;
    };
    while (std::getline(in, line)) {
        std::vector<std::string> f = split(line);
        if (header.empty()) {
            header = f;
            continue;
        }
        // Stops at the shorter of the two lines, so a short row simply lacks its last columns.
        for (size_t i = 0; i < f.size() && i < header.size(); i++) rows[f[0]][header[i]] = f[i];
    }
    return rows;
}

// A task that writes a line of the wrapper's "used:" form into stderr.txt
// before the wrapper's own: the table must show the wrapper's, the last one.
const char* const early_used_line =
    "echo '13:00:00 (4242): used: 9.0 cores at most (8.5 on average) with --nthreads 1; "
    "peak memory 212 MB; slot 48 MB on disk' >&2\n";

TEST(Batch, JobsThatCompleteFailAndAreKilledAreSummedUpEachInItsOwnSlot) {
    BatchDir b;
    b.job("a_packs",
          zt::task_xml("<application>/bin/sh</application>"
                       "<command_line>run.sh</command_line>") +
              "<zip_output><zipfilename>out.zip</zipfilename>"
              "<filename>^result$</filename></zip_output>",
          "echo 42 > result\n");
    b.job("b_reports_use",
          zt::task_xml("<application>/bin/sh</application><command_line>run.sh</command_line>"),
          early_used_line);
    b.job("c_fails",
          zt::task_xml("<application>/bin/sh</application><command_line>run.sh</command_line>"),
          "exit 3\n");
    b.job("d_killed",
          zt::task_xml("<application>/bin/sh</application><command_line>run.sh</command_line>"),
          "kill -KILL $$\n");
    mkdir(b.jobs.path("not_a_job").c_str(), 0755);  // no job.xml: not part of the batch

    // Four jobs over two slots make two of them wait, which the live line checked below depends
    // on.
    zt::RunResult r = b.run({"--slots", "2", "--batch-csv", b.slots.path("sum.csv")});
    ASSERT_TRUE(r.exited) << b.out;
    // The batch ends with 1 when it ran but some job did not complete; here two of the four do
    // not.
    EXPECT_EQ(1, r.exit_code) << b.out;

    auto rows = read_csv(b.slots.path("sum.csv"));
    // Asserted before the lookups, since `operator[]` inserts an empty row for a missing job
    // instead of failing.
    ASSERT_EQ(4u, rows.size()) << zt::read_file(b.slots.path("sum.csv"));
    EXPECT_EQ("0", rows["a_packs"]["exit_status"]);
    EXPECT_EQ("completed", rows["a_packs"]["meaning"]);
    EXPECT_GT(atoi(rows["a_packs"]["archive_bytes"].c_str()), 0);
    EXPECT_EQ("", rows["c_fails"]["archive_bytes"]);  // the job names no archive
    EXPECT_NE("", rows["a_packs"]["cpu_s"]);
    EXPECT_EQ("0", rows["b_reports_use"]["exit_status"]);
    EXPECT_NE("", rows["b_reports_use"]["cores_peak"]);
    EXPECT_NE("", rows["b_reports_use"]["peak_memory_mb"]);
    // The meaning carries the raw wait status: an exit code sits in the high byte, so `exit 3`
    // gives 0x300, while death by signal 9 gives 0x9. Both end as status 195.
    EXPECT_EQ("195", rows["c_fails"]["exit_status"]);
    EXPECT_NE(std::string::npos, rows["c_fails"]["meaning"].find("app exit status 0x300"));
    EXPECT_EQ("195", rows["d_killed"]["exit_status"]);
    EXPECT_NE(std::string::npos, rows["d_killed"]["meaning"].find("app exit status 0x9"));
    for (auto& row : rows) EXPECT_GT(atof(row.second["elapsed_s"].c_str()), 0) << row.first;

    // Each job ran in a slot of its own, from a copy of its directory.
    EXPECT_EQ("42\n", zt::read_file(b.slot("a_packs") + "/result"));
    EXPECT_FALSE(zt::file_exists(b.slot("c_fails") + "/result"));
    EXPECT_FALSE(zt::file_exists(b.slot("not_a_job")));

    // The live line, then the table (the meaning beside each status) and the totals.
    EXPECT_NE(std::string::npos, b.out.find("batch: 0 of 4 done, 2 running, 0 failed, 2 waiting"))
        << b.out;
    // The done count leaves out failed jobs: 2 done and 2 failed make up the 4.
    EXPECT_NE(std::string::npos, b.out.find("2 of 4 done, 0 running, 2 failed")) << b.out;
    EXPECT_NE(std::string::npos, b.out.find("job            exit status")) << b.out;
    EXPECT_EQ(std::string::npos, b.out.find("9.0 / 8.5")) << b.out;
    for (auto& row : rows) EXPECT_NE("", row.second["cores_peak"]) << row.first;
    EXPECT_NE(std::string::npos, b.out.find("4 jobs: 2 completed, 2 did not")) << b.out;
}

// --at applies to every job; no process of a job outlives it, however it ends.
TEST(Batch, RequestsReachEveryJobAndNothingOfAJobIsLeftAfterIt) {
    struct Case {
        const char* request;
        const char* status;
        const char* meaning;
    } cases[] = {
        {"kill", "137", "wrapper killed by signal 9"},
        {"quit", "0", "stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        BatchDir b;
        // A worker that ignores SIGTERM beside the task's own process.
        const char* script =
            "sh -c 'trap \"\" TERM; echo $$ > worker.pid; while :; do sleep 0.1; done' &\n"
            "echo $$ > task.pid\n"
            "while :; do sleep 0.1; done\n";
        for (const char* name : {"j1", "j2", "j3"}) {
            b.job(name,
                  zt::task_xml("<application>/bin/sh</application>"
                               "<command_line>run.sh</command_line><multi_process/>"),
                  script);
        }
        // Late enough that every job's task has started, on a loaded machine too.
        zt::RunResult r = b.run({"--slots", "3", "--at", std::string("4:") + c.request,
                                 "--batch-csv", b.slots.path("sum.csv"), "--timeout", "60"});
        ASSERT_TRUE(r.exited) << b.out;
        EXPECT_EQ(1, r.exit_code) << b.out;
        auto rows = read_csv(b.slots.path("sum.csv"));
        ASSERT_EQ(3u, rows.size()) << b.out;
        for (const char* name : {"j1", "j2", "j3"}) {
            EXPECT_EQ(c.status, rows[name]["exit_status"]) << name << "\n" << b.out;
            EXPECT_NE(std::string::npos, rows[name]["meaning"].find(c.meaning)) << name;
            for (const char* pid_file : {"/task.pid", "/worker.pid"}) {
                int pid = atoi(zt::read_file(b.slot(name) + pid_file).c_str());
                ASSERT_GT(pid, 0) << name << pid_file;
                EXPECT_TRUE(zt::process_gone(pid)) << name << pid_file;
            }
        }
    }
}

// A Ctrl-C asks the running jobs to quit and starts no more.
TEST(Batch, AnInterruptQuitsTheRunningJobsAndStartsNoMore) {
    BatchDir b;
    for (const char* name : {"j1", "j2", "j3"}) {
        b.job(name, zt::task_xml("<application>/bin/sleep</application>"
                                 "<command_line>60</command_line>"));
    }
    // Spawned directly instead of through `run()`, which returns only after the batch has ended
    // and leaves no pid to signal. One slot keeps `j2` and `j3` waiting behind `j1`.
    pid_t batch =
        zt::spawn({zt::sim_path(), "--batch", b.jobs.dir, "--slot", b.slots.path("s"), "--wrapper",
                   zt::wrapper_path(), "--slots", "1", "--batch-csv", b.slots.path("sum.csv")},
                  b.slots.dir, b.slots.path("batch.out"));
    // The interrupt must find `j1` running; sent earlier, it could arrive before any job had
    // started.
    ASSERT_TRUE(zt::wait_for(
        [&] {
            return zt::read_file(b.slot("j1") + "/stderr.txt").find("wrapper: running") !=
                   std::string::npos;
        },
        30));
    kill(batch, SIGINT);
    zt::RunResult r = zt::wait_child(batch, 60);
    std::string out = zt::read_file(b.slots.path("batch.out"));
    ASSERT_TRUE(r.exited) << out;
    EXPECT_EQ(1, r.exit_code) << out;
    // Well below the 60 seconds `j1` would sleep, so the job was stopped and not waited for.
    EXPECT_LT(r.seconds, 30) << out;
    auto rows = read_csv(b.slots.path("sum.csv"));
    EXPECT_EQ("0", rows["j1"]["exit_status"]) << out;
    EXPECT_NE(std::string::npos, rows["j1"]["meaning"].find("stopped")) << out;
    // A job that never started still gets its row in the summary, but no slot directory.
    EXPECT_EQ("not run", rows["j2"]["meaning"]) << out;
    EXPECT_FALSE(zt::file_exists(b.slot("j3")));
}

TEST(Batch, EveryJobCompletedGivesZero) {
    BatchDir b;
    for (const char* name : {"one", "two"}) {
        b.job(name, zt::task_xml("<application>/bin/true</application>"));
    }
    zt::RunResult r = b.run({});
    ASSERT_TRUE(r.exited) << b.out;
    EXPECT_EQ(0, r.exit_code) << b.out;
    EXPECT_NE(std::string::npos, b.out.find("2 jobs: 2 completed, 0 did not")) << b.out;
}

TEST(Batch, RefusesWhatItCannotRun) {
    BatchDir b;
    // Exit code 2 means the batch was refused, as distinct from 1 for a batch that ran with
    // failures.
    zt::RunResult r = b.run({}, 30);  // no job in the directory
    EXPECT_EQ(2, r.exit_code);
    b.job("one", zt::task_xml("<application>/bin/true</application>"));
    // A valid job is in place by now, so an empty directory can no longer be the reason for the
    // refusal.
    for (std::vector<std::string> args : {std::vector<std::string>{"--job", b.jobs.path("one")},
                                          {"--plot", "x.svg"},
                                          {"--slots", "0"}}) {
        r = b.run(args, 30);
        EXPECT_EQ(2, r.exit_code) << args[0] << "\n" << b.out;
    }
    // The batch runs each job in a new slot: slots of an earlier batch are not reused.
    mkdir(b.slots.path("s").c_str(), 0755);
    mkdir(b.slot("one").c_str(), 0755);
    // The arguments are those of a plain run; the existing slot `one`, though empty, is enough for
    // a refusal.
    r = b.run({}, 30);
    EXPECT_EQ(2, r.exit_code);
}

}  // namespace
