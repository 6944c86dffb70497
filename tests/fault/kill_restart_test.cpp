// The wrapper killed with SIGKILL at random moments while a job of
// checkpointing tasks runs, and restarted in the same slot each time as the
// client would (the wrapper alone, standalone, or under the client simulator
// with init data and shared memory), until the job completes.
//
// Short by default (50 kills, 200 of a multi-process task, and 15 while
// archives are unpacked and packed); ZELTA_FAULT_LONG=1 makes it 1000, 1000
// and 200.
// ZELTA_FAULT_SEED=N repeats a run; the seed is printed either way.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_runs.h"
#include "sim_support.h"
#include "slot.h"
#include "zip/zelta_zip.h"

namespace {

constexpr int NTASKS = 3;
constexpr int STEPS = 24;
constexpr int STEP_MS = 50;
constexpr int CKPT_EVERY = 4;

std::string task_name(int i) { return "t" + std::to_string(i); }

void write_job(const zt::Slot& slot, int step_ms) {
    std::string xml = "<job_desc>\n";
    for (int i = 0; i < NTASKS; i++) {
        std::string n = task_name(i);
        xml += "<task><application>" + zt::test_program("ckpt_task") +
               "</application><command_line>" + n + " " + std::to_string(i) + " " +
               std::to_string(STEPS) + " " + std::to_string(step_ms) + " " +
               std::to_string(CKPT_EVERY) + "</command_line><checkpoint_filename>" + n +
               ".ckpt</checkpoint_filename></task>\n";
    }
    slot.write("job.xml", xml + "</job_desc>\n");
}

// Waits up to seconds for the child to end; true (with status) when it did.
bool ended_within(pid_t pid, double seconds, int& status) {
    double deadline = zt::now() + seconds;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        if (zt::now() >= deadline) return false;
        usleep(2000);
    }
}

bool process_gone(int pid) {
    char s = zt::process_state(pid);
    return s == 0 || s == 'Z';
}

// The checkpoint line as numbers; false when the file is missing.
bool read_wrapper_checkpoint(const zt::Slot& slot, int& n, double& cpu) {
    if (!slot.exists("wrapper_checkpoint.txt")) return false;
    return sscanf(slot.read("wrapper_checkpoint.txt").c_str(), "%d %lf", &n, &cpu) == 2;
}

TEST(KillRestart, RandomKillsNeverLoseRepeatOrDoubleRunATask) {
    const bool long_run = zt::env_set("ZELTA_FAULT_LONG");
    const int kill_target = long_run ? 1000 : 50;
    unsigned seed = zt::pick_seed();
    std::mt19937 rng(seed);

    // The reference: the same job, run once without interruption.
    zt::Slot reference;
    write_job(reference, 1);
    zt::RunResult ref = zt::run({zt::wrapper_path()}, reference.dir, 120);
    ASSERT_TRUE(ref.exited && ref.exit_code == 0) << reference.read("stderr.txt");
    std::vector<std::string> expected;
    for (int i = 0; i < NTASKS; i++) {
        expected.push_back(reference.read(task_name(i) + ".out"));
        ASSERT_EQ(size_t(STEPS), (size_t)std::count(expected[i].begin(), expected[i].end(), '\n'));
    }

    int kills = 0, jobs = 0, runs = 0, sim_runs = 0, reruns_after_end = 0;
    long bytes_lost = 0;
    while (kills < kill_target) {
        zt::Slot slot;
        write_job(slot, STEP_MS);
        jobs++;
        int last_n = 0;
        double last_cpu = 0;
        for (int attempt = 0;; attempt++) {
            ASSERT_LT(attempt, 400) << "the job does not get done; seed " << seed;
            bool finish = kills >= kill_target;
            // Mostly within the first 2 s; now and then within the first
            // 50 ms, while the wrapper is still starting up, or late enough
            // to catch it in zelta_finish (which waits 2 s before it ends).
            int pick = (int)(rng() % 6);
            double delay = pick == 0   ? (rng() % 50) / 1000.0
                           : pick == 5 ? 2 + (rng() % 2000) / 1000.0
                                       : (rng() % 2000) / 1000.0;
            bool under_sim = rng() % 2 == 0;
            runs++;
            pid_t pid;
            if (under_sim) {
                sim_runs++;
                char at[64];
                snprintf(at, sizeof at, "%.3f:kill", delay);
                std::vector<std::string> args{"--timeout", "120"};
                if (!finish) args.insert(args.end(), {"--at", at});
                pid = zt::spawn_sim(slot, args);
            } else {
                unlink(slot.path("init_data.xml").c_str());
                unlink(slot.path("zelta_mmap_file").c_str());
                pid = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
            }
            int st = 0;
            bool ended;
            if (finish) {
                ended = ended_within(pid, 120, st);
            } else if (under_sim) {
                ended = ended_within(pid, delay + 30, st);
            } else {
                ended = ended_within(pid, delay, st);
                if (!ended) {
                    kill(pid, SIGKILL);
                    ended = ended_within(pid, 10, st);
                }
            }
            ASSERT_TRUE(ended) << "the wrapper did not end; seed " << seed;
            bool killed = under_sim ? WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGKILL
                                    : WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
            if (!killed) {
                ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
                    << "status " << st << "; seed " << seed << (under_sim ? " (simulator)" : "")
                    << (zt::file_exists(slot.dir) ? "" : " (the slot is gone)") << "\n"
                    << slot.read("stderr.txt") << slot.read("sim.out");
                break;  // the job completed
            }
            kills++;

            // The task of the killed wrapper is gone at once (it asked to be
            // killed with its parent): it ends within 2 s and writes nothing
            // more, not even the line of a normal end. No checkpoint goes
            // backwards.
            std::string log_at_kill = slot.read("runs.log");
            for (const zt::RunLogEntry& e : zt::read_run_log(slot)) {
                if (!e.start) continue;
                EXPECT_TRUE(zt::wait_for([&] { return process_gone(e.pid); }, 2))
                    << "task process " << e.pid << " outlived the wrapper; seed " << seed;
            }
            EXPECT_EQ(log_at_kill, slot.read("runs.log"))
                << "a task went on after its wrapper was killed; seed " << seed;
            int n;
            double cpu;
            if (read_wrapper_checkpoint(slot, n, cpu)) {
                EXPECT_GE(n, last_n) << "seed " << seed;
                EXPECT_GE(cpu, last_cpu) << "seed " << seed;
                last_n = n;
                last_cpu = cpu;
            }
        }

        // Every task's output is the uninterrupted run's, byte for byte.
        for (int i = 0; i < NTASKS; i++) {
            std::string got = slot.read(task_name(i) + ".out");
            size_t common = 0;
            while (common < got.size() && common < expected[i].size() &&
                   got[common] == expected[i][common]) {
                common++;
            }
            bytes_lost += (long)(expected[i].size() - common);
            EXPECT_EQ(expected[i], got) << task_name(i) << "; seed " << seed;
        }
        EXPECT_EQ("", slot.read("violations.log")) << "seed " << seed;
        EXPECT_TRUE(slot.exists("zelta_finish_called"));
        EXPECT_EQ(0, strncmp(slot.read("wrapper_checkpoint.txt").c_str(), "3 ", 2));

        // Tasks ran in order: every run of a task comes after every run of
        // the task before it, and each task ended at least once. A task may
        // start again after its end when the wrapper was killed between the
        // end and the checkpoint that records it (up to one poll, 1 s); it
        // then resumes from its own final checkpoint and does nothing.
        std::vector<zt::RunLogEntry> log = zt::read_run_log(slot);
        int highest = 0;
        std::set<int> ended_tasks;
        for (const zt::RunLogEntry& e : log) {
            EXPECT_GE(e.index, highest) << "task " << e.index << " ran after task " << highest;
            highest = std::max(highest, e.index);
            if (!e.start) ended_tasks.insert(e.index);
            if (e.start && ended_tasks.count(e.index)) reruns_after_end++;
        }
        EXPECT_EQ(size_t(NTASKS), ended_tasks.size());
        if (HasFailure()) return;
    }
    printf(
        "kills survived: %d, jobs completed: %d, wrapper runs: %d (%d under the simulator), "
        "bytes lost: %ld, tasks started again between their end and its checkpoint: %d\n",
        kills, jobs, runs, sim_runs, bytes_lost, reruns_after_end);
    EXPECT_EQ(0, bytes_lost);
}

// Each task is a shell script that takes a lock on a descriptor its workers
// inherit and starts two checkpointing workers: a copy of the task left
// running by a killed wrapper would still hold the lock when the task starts
// again. The wrapper (alone, standalone) is killed at random moments, in
// several slots at once, and restarted at once each time (the workers would
// outlive it by a second or two on their own). No copy may find
// the lock held, and the workers' output must be that of an uninterrupted run.
constexpr int MP_TASKS = 2;
const char* const MP_WORKERS[] = {"a", "b"};

void write_multi_process_job(const zt::Slot& slot, int step_ms) {
    std::string xml = "<job_desc>\n";
    for (int i = 0; i < MP_TASKS; i++) {
        std::string script = "exec 9>>task" + std::to_string(i) +
                             ".lock\n"
                             "flock -n 9 || echo \"task " +
                             std::to_string(i) +
                             " $$: another copy holds the lock\" >> violations.log\n";
        for (const char* w : MP_WORKERS) {
            script += zt::test_program("ckpt_task") + " " + task_name(i) + w + " " +
                      std::to_string(i) + " " + std::to_string(STEPS) + " " +
                      std::to_string(step_ms) + " " + std::to_string(CKPT_EVERY) +
                      " &\n"
                      "pids=\"$pids $!\"\n";
        }
        script += "for p in $pids; do wait $p || exit 1; done\n";
        slot.write_script("task" + std::to_string(i) + ".sh", script);
        xml += "<task><application>task" + std::to_string(i) +
               ".sh</application>"
               "<checkpoint_filename>" +
               task_name(i) + "a.ckpt</checkpoint_filename></task>\n";
    }
    slot.write("job.xml", xml + "</job_desc>\n");
}

TEST(KillRestart, RandomKillsOfAMultiProcessTaskNeverOverlap) {
    const int kill_target = zt::env_set("ZELTA_FAULT_LONG") ? 1000 : 200;
    constexpr int SLOTS = 5;
    unsigned seed = zt::pick_seed();

    zt::Slot reference;
    write_multi_process_job(reference, 1);
    zt::RunResult ref = zt::run({zt::wrapper_path()}, reference.dir, 120);
    ASSERT_TRUE(ref.exited && ref.exit_code == 0) << reference.read("stderr.txt");
    std::vector<std::string> names, expected;
    for (int i = 0; i < MP_TASKS; i++) {
        for (const char* w : MP_WORKERS) {
            names.push_back(task_name(i) + w);
            expected.push_back(reference.read(names.back() + ".out"));
            ASSERT_EQ(size_t(STEPS),
                      (size_t)std::count(expected.back().begin(), expected.back().end(), '\n'));
        }
    }
    ASSERT_EQ("", reference.read("violations.log"));

    std::atomic<int> kills{0}, jobs{0};
    auto kill_in_slots = [&](unsigned slot_seed) {
        std::mt19937 rng(slot_seed);
        while (kills.load() < kill_target && !HasFailure()) {
            zt::Slot slot;
            write_multi_process_job(slot, STEP_MS);
            std::vector<zt::RunLogEntry> before;  // workers of the wrapper just killed
            double killed_at = 0;
            for (int attempt = 0;; attempt++) {
                if (attempt >= 400) {
                    ADD_FAILURE() << "the job does not get done; seed " << seed;
                    return;
                }
                bool finish = kills.load() >= kill_target;
                double delay = rng() % 4 == 0 ? (rng() % 50) / 1000.0 : (rng() % 1500) / 1000.0;
                pid_t pid = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
                // The workers of the wrapper killed before are gone within
                // 2 s of that kill, while this one starts.
                for (const zt::RunLogEntry& e : before) {
                    EXPECT_TRUE(zt::wait_for([&] { return process_gone(e.pid); },
                                             std::max(0.0, killed_at + 2 - zt::now())))
                        << "worker " << e.pid << " outlived the wrapper; seed " << seed;
                }
                before.clear();
                int st = 0;
                bool ended = ended_within(pid, finish ? 120 : delay, st);
                if (!ended) {
                    kill(pid, SIGKILL);
                    ended = ended_within(pid, 10, st);
                }
                if (!ended) {
                    ADD_FAILURE() << "the wrapper did not end; seed " << seed;
                    return;
                }
                if (!(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)) {
                    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
                        << "status " << st << "; seed " << seed << "\n"
                        << slot.read("stderr.txt");
                    break;
                }
                kills++;
                killed_at = zt::now();
                for (const zt::RunLogEntry& e : zt::read_run_log(slot)) {
                    if (e.start) before.push_back(e);
                }
            }
            for (size_t k = 0; k < names.size(); k++) {
                EXPECT_EQ(expected[k], slot.read(names[k] + ".out"))
                    << names[k] << "; seed " << seed;
            }
            EXPECT_EQ("", slot.read("violations.log")) << "seed " << seed;
            EXPECT_TRUE(slot.exists("zelta_finish_called"));
            EXPECT_EQ(0, strncmp(slot.read("wrapper_checkpoint.txt").c_str(), "2 ", 2));
            // Task 1's workers never ran before task 0's had ended.
            std::vector<zt::RunLogEntry> log = zt::read_run_log(slot);
            int highest = 0;
            for (const zt::RunLogEntry& e : log) {
                EXPECT_GE(e.index, highest) << "seed " << seed;
                highest = std::max(highest, e.index);
            }
            // Every worker ended (a worker that finished before a kill runs
            // again with its task, finds its last checkpoint and ends at once:
            // the output above shows that nothing was done twice).
            std::set<int> ended_tasks;
            size_t ends = 0;
            for (const zt::RunLogEntry& e : log) {
                if (e.start) continue;
                ended_tasks.insert(e.index);
                ends++;
            }
            EXPECT_EQ(size_t(MP_TASKS), ended_tasks.size()) << "seed " << seed;
            EXPECT_GE(ends, names.size()) << "seed " << seed;
            jobs++;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < SLOTS; t++) threads.emplace_back(kill_in_slots, seed + (unsigned)t);
    for (std::thread& t : threads) t.join();
    printf("kills of a multi-process task survived: %d, jobs completed: %d\n", kills.load(),
           jobs.load());
    EXPECT_GE(kills.load(), kill_target);
}

// The job unpacks a 24 MB input archive, copies the data and packs the copy
// into the output archive; the wrapper is killed at random moments of all
// that. The archive is deleted only once it has been unpacked whole, and the
// output archive appears under its name only complete.
TEST(KillRestart, KillsWhileUnpackingAndPackingLoseNothing) {
    const int kill_target = zt::env_set("ZELTA_FAULT_LONG") ? 200 : 15;
    unsigned seed = zt::pick_seed();
    std::mt19937 rng(seed);
    std::string data(24 << 20, '\0');
    for (size_t i = 0; i + 4 <= data.size(); i += 4) {
        uint32_t v = (uint32_t)rng();
        memcpy(&data[i], &v, 4);
    }
    zt::TempDir input;
    ASSERT_TRUE(zt::write_file(input.path("in.dat"), data));
    std::vector<std::string> members{input.path("in.dat")};
    ASSERT_EQ(0, zelta_zip(ZIP_PACK, input.path("in.zip"), &members));
    const std::string packed = zt::read_file(input.path("in.zip"));

    auto prepare = [&](const zt::Slot& slot) {
        slot.write("in.zip", packed);
        slot.write_script("copy.sh", "cp in.dat out.dat.tmp && mv out.dat.tmp out.dat\n");
        slot.write("job.xml",
                   "<job_desc>\n"
                   "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
                   "<task><application>copy.sh</application></task>\n"
                   "<zip_output><zipfilename>result.zip</zipfilename>"
                   "<filename>^out\\.dat$</filename></zip_output>\n"
                   "</job_desc>\n");
    };
    // Unpacks result.zip and compares it with the data; false when it differs.
    auto result_is_whole = [&](const zt::Slot& slot) {
        zt::TempDir out;
        std::vector<std::string> into{out.dir};
        if (zelta_zip(ZIP_UNPACK, slot.path("result.zip"), &into) != 0) return false;
        return zt::read_file(out.path("out.dat")) == data;
    };

    // One uninterrupted run gives the span over which kills are spread (the
    // last 2 s of it are zelta_finish's wait).
    zt::Slot reference;
    prepare(reference);
    zt::RunResult ref = zt::run({zt::wrapper_path()}, reference.dir, 120);
    ASSERT_TRUE(ref.exited && ref.exit_code == 0) << reference.read("stderr.txt");
    ASSERT_TRUE(result_is_whole(reference));
    const int span_ms = std::max(200, (int)((ref.seconds - 2) * 1000));
    printf("an uninterrupted run takes %.1f s\n", ref.seconds);

    int kills = 0, jobs = 0, kills_with_result = 0;
    while (kills < kill_target) {
        zt::Slot slot;
        prepare(slot);
        jobs++;
        for (int attempt = 0;; attempt++) {
            ASSERT_LT(attempt, 200) << "the job does not get done; seed " << seed;
            // Once the result is there only zelta_finish is left: the other
            // test kills there.
            bool finish = kills >= kill_target || slot.exists("result.zip");
            pid_t pid = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
            int st = 0;
            bool ended = ended_within(pid, finish ? 120 : (rng() % span_ms) / 1000.0, st);
            if (!ended) {
                kill(pid, SIGKILL);
                ASSERT_TRUE(ended_within(pid, 10, st));
            }
            if (!(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)) {
                ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
                    << "status " << st << "; seed " << seed << "\n"
                    << slot.read("stderr.txt");
                break;
            }
            kills++;
            // Unpacked whole before the archive goes; packed whole before the
            // result has its name.
            if (!slot.exists("in.zip")) {
                EXPECT_EQ(data, slot.read("in.dat")) << "seed " << seed;
            }
            if (slot.exists("result.zip")) {
                kills_with_result++;
                EXPECT_TRUE(result_is_whole(slot)) << "seed " << seed;
            }
        }
        EXPECT_TRUE(result_is_whole(slot)) << "seed " << seed;
        EXPECT_FALSE(slot.exists("in.zip"));
        EXPECT_FALSE(slot.exists("temp.zip"));
        EXPECT_TRUE(slot.exists("zelta_finish_called"));
        if (HasFailure()) return;
    }
    printf(
        "kills while unpacking, copying and packing 24 MB: %d, jobs completed: %d, "
        "kills after the result was there: %d, bytes lost: 0\n",
        kills, jobs, kills_with_result);
}

}  // namespace
