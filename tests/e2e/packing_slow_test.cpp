// Packing the output archive as a part of the job, under the client
// simulator with --nthreads 4: a suspend pauses it at once and the wrapper
// then uses no CPU, the status messages go on, the archive is the one packed
// without a pause, and its CPU time is in what the client is told; a quit
// stops it, and a restart packs.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim_support.h"
#include "slot.h"
#include "zip/zip_pack.h"

namespace {

// Some 100 MB of text that compresses, but not trivially: words and numbers
// from a fixed pseudo-random sequence (a few seconds of CPU to pack).
void write_output_seed(const std::string& path) {
    static const char* const words[] = {"alpha", "beta",     "gamma", "delta", "energy",
                                        "iter",  "residual", "step",  "x",     "converged"};
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    uint64_t x = 12345;
    auto next = [&x] { return (x = x * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
    for (int line = 0; line < 3000000; line++) {
        fprintf(f, "%s %s %llu %.5f\n", words[next() % 10], words[next() % 10],
                static_cast<unsigned long long>(line), double(next() % 100000) / 100000);
    }
    fclose(f);
}

// A slot whose one task copies the seed to out.dat (little CPU of its own),
// which <zip_output> packs into results.zip; runs.txt counts the task's runs.
void prepare(const zt::Slot& slot) {
    write_output_seed(slot.path("seed.txt"));
    slot.write_script("task.sh", "echo run >> runs.txt\ncp seed.txt out.dat\n");
    slot.write("job.xml", zt::job_xml(zt::task_xml("<application>task.sh</application>") +
                                      "<zip_output><zipfilename>results.zip</zipfilename>"
                                      "<filename>^out</filename></zip_output>\n"));
}

pid_t start(const zt::Slot& slot) {
    return zt::spawn_sim(slot, {"--timeout", "240", "--", "--nthreads", "4"});
}

// The wrapper that the simulator `sim` runs: its only child.
pid_t wrapper_of(pid_t sim) {
    std::string s = std::to_string(sim);
    return atoi(zt::read_file("/proc/" + s + "/task/" + s + "/children").c_str());
}

// User and system CPU seconds of every thread of pid (/proc/PID/stat), or -1.
double cpu_seconds(pid_t pid) {
    std::string stat = zt::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    unsigned long long utime = 0, stime = 0;
    // After the name: the state is field 3, utime and stime fields 14 and 15.
    if (sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
               &utime, &stime) != 2) {
        return -1;
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool logged(const zt::Slot& slot, const char* what) {
    return slot.read("stderr.txt").find(what) != std::string::npos;
}

// The figure C of the run log's "packed ... C s of CPU", or -1.
double packing_cpu_logged(const zt::Slot& slot) {
    std::string log = slot.read("stderr.txt");
    size_t end = log.find(" s of CPU\n");
    if (end == std::string::npos) return -1;
    size_t start = log.rfind(", ", end);
    return start == std::string::npos ? -1 : atof(log.c_str() + start + 2);
}

}  // namespace

TEST(PackingInTheJob, SuspendPausesItAndItsCpuTimeIsReported) {
    zt::Slot slot;
    prepare(slot);
    double spawned = zt::now();
    pid_t sim = start(slot);
    zt::SlotControl control;
    // Well into packing: the first megabytes of the archive written.
    ASSERT_TRUE(
        zt::wait_for([&] { return size_of(slot.path("temp.zip")) > (2 << 20); }, 120, 0.005))
        << slot.read("stderr.txt");
    pid_t wrapper = wrapper_of(sim);
    ASSERT_GT(wrapper, 0);
    ASSERT_TRUE(control.send(slot, "<suspend/>"));
    double suspended = zt::now();
    // Acted on within 0.5 s: from then on the wrapper computes and writes nothing.
    usleep(500000);
    double cpu_then = cpu_seconds(wrapper);
    off_t size_then = size_of(slot.path("temp.zip"));
    usleep(1500000);
    EXPECT_LT(cpu_seconds(wrapper) - cpu_then, 0.05) << "CPU seconds used while suspended";
    EXPECT_EQ(size_then, size_of(slot.path("temp.zip"))) << "written while suspended";
    EXPECT_TRUE(logged(slot, "suspend requested: packing paused"));
    ASSERT_TRUE(control.send(slot, "<resume/>"));
    double resumed = zt::now();
    zt::RunResult r = zt::wait_child(sim, 240);
    ASSERT_TRUE(r.exited && r.exit_code == 0) << slot.read("stderr.txt");
    EXPECT_TRUE(logged(slot, "resume requested: packing goes on"));
    EXPECT_FALSE(slot.exists("temp.zip"));

    // The same bytes as an archive packed at one go.
    std::vector<std::string> files{slot.path("out.dat")};
    PackOptions options;
    options.threads = 4;
    zt::TempDir other;
    ASSERT_EQ(0, zelta_zip_pack(other.path("results.zip"), &files, options));
    EXPECT_TRUE(zt::read_file(other.path("results.zip")) == slot.read("results.zip"));

    // A status message about every second while suspended, and the last one
    // counts the packing's CPU time (the task's own is a copy's).
    std::vector<zt::SimLogEntry> log = zt::read_sim_log(slot.path("sim.log"));
    std::vector<double> times;
    double last_cpu = -1;
    for (const zt::SimLogEntry& e : log) {
        if (!e.sent.empty() || e.text.find("<current_cpu_time>") == std::string::npos) continue;
        last_cpu = zt::status_value(e.text, "current_cpu_time");
        double t = e.t + spawned;
        if (t > suspended && t < resumed) times.push_back(t);
    }
    ASSERT_GE(times.size(), 1u);
    EXPECT_LT(times.front() - suspended, 1.6);
    for (size_t i = 1; i < times.size(); i++) EXPECT_LT(times[i] - times[i - 1], 1.6);
    double packing_cpu = packing_cpu_logged(slot);
    EXPECT_GT(packing_cpu, 1.0) << slot.read("stderr.txt");
    EXPECT_GE(last_cpu, 0.9 * packing_cpu);
}

TEST(PackingInTheJob, QuitStopsItAndARestartPacks) {
    zt::Slot slot;
    prepare(slot);
    pid_t sim = start(slot);
    zt::SlotControl control;
    ASSERT_TRUE(zt::wait_for([&] { return slot.exists("temp.zip"); }, 120, 0.005))
        << slot.read("stderr.txt");
    ASSERT_TRUE(control.send(slot, "<quit/>"));
    zt::RunResult r = zt::wait_child(sim, 60);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");
    EXPECT_TRUE(logged(slot, "quit requested: packing stopped; the checkpoint stays for a restart"))
        << slot.read("stderr.txt");
    EXPECT_FALSE(slot.exists("temp.zip"));
    EXPECT_FALSE(slot.exists("results.zip"));
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
    EXPECT_EQ("1 ", slot.read("wrapper_checkpoint.txt").substr(0, 2));

    // The client starts it again: no task runs, the archive is packed.
    r = zt::wait_child(start(slot), 240);
    ASSERT_TRUE(r.exited && r.exit_code == 0) << slot.read("stderr.txt");
    EXPECT_EQ("run\n", slot.read("runs.txt"));
    EXPECT_EQ(0, zt::sh(slot.dir, "unzip -tq results.zip"));
    EXPECT_TRUE(slot.exists("zelta_finish_called"));
}
