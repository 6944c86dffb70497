// The wall clock is stepped an hour back or forward while a task runs: the
// wrapper acts on suspend, resume and quit in their usual time, the run
// log's elapsed time is that of the run, and neither the client (its id) nor
// its heartbeat seems lost. The simulator, the client here, sees the same
// step and must go on sending heartbeats and requests on time.
//
// The machine's clock is never set. The simulator and the wrapper it starts
// run with tests/programs/clock_shift.c preloaded, which adds an offset that
// this test writes into a file to the wall clock of the processes that load
// it; the shifted time of the run log's own lines shows that the step took.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "sim_support.h"
#include "slot.h"

extern char** environ;

namespace {

// True when the ELF file at path asks for a program interpreter: a
// dynamically linked program, into which a library can be preloaded.
[[maybe_unused]] bool dynamically_linked(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    Elf64_Ehdr eh;
    if (!f.read(reinterpret_cast<char*>(&eh), sizeof eh)) return false;
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return false;
    if (eh.e_ident[EI_CLASS] == ELFCLASS32) {
        Elf32_Ehdr eh32;
        f.seekg(0);
        if (!f.read(reinterpret_cast<char*>(&eh32), sizeof eh32)) return false;
        for (unsigned i = 0; i < eh32.e_phnum; i++) {
            Elf32_Phdr ph;
            f.seekg(eh32.e_phoff + (std::streamoff)i * eh32.e_phentsize);
            if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) return false;
            if (ph.p_type == PT_INTERP) return true;
        }
        return false;
    }
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        f.seekg(eh.e_phoff + (std::streamoff)i * eh.e_phentsize);
        if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) return false;
        if (ph.p_type == PT_INTERP) return true;
    }
    return false;
}

// The first line of log that contains part, or "".
[[maybe_unused]] std::string line_with(const std::string& log, const std::string& part) {
    size_t at = log.find(part);
    if (at == std::string::npos) return "";
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = log.find('\n', at);
    return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The number right after `after` in line, or NAN.
[[maybe_unused]] double number_after(const std::string& line, const std::string& after) {
    size_t at = line.find(after);
    return at == std::string::npos ? NAN : atof(line.c_str() + at + after.size());
}

// Seconds from the local time of day t to the "HH:MM:SS" that begins a run-log
// line, the nearer way round midnight; NAN when the line has no such time.
[[maybe_unused]] double line_time_minus(const std::string& line, double t) {
    int h, m, s;
    if (sscanf(line.c_str(), "%2d:%2d:%2d", &h, &m, &s) != 3) return NAN;
    time_t whole = (time_t)t;
    struct tm tm;
    localtime_r(&whole, &tm);
    double d = (h * 3600 + m * 60 + s) - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    if (d > 43200) d -= 86400;
    if (d < -43200) d += 86400;
    return d;
}

struct StepCase {
    const char* name;
    double step;             // seconds added to the wall clock once the task runs
    const char* client_pid;  // zelta_sim --client-pid: "none" leaves the heartbeats to tell
};

const StepCase cases[] = {
    {"BackAnHour", -3600, "self"},
    {"ForwardAnHour", 3600, "self"},
    {"BackAnHourOnHeartbeats", -3600, "none"},
    {"ForwardAnHourOnHeartbeats", 3600, "none"},
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ClockStep : public testing::TestWithParam<StepCase> {};

// The timer thread takes a request within 0.1 s and the driver acts on it at
// its next pass (a second at most); a clock step once made this an hour.
constexpr double REQUEST_SECONDS = 5;
// A quit also ends the task (at once: it does not hold out against SIGTERM).
constexpr double QUIT_SECONDS = 10;

TEST_P(ClockStep, RequestsActedOnInTheirUsualTime) {
    const StepCase& c = GetParam();
#ifndef ZELTA_CLOCK_SHIFT_LIBRARY
    (void)c;
    GTEST_SKIP() << "a static build: no library to preload";
#else
    if (!dynamically_linked(zt::wrapper_path()) || !dynamically_linked(zt::sim_path())) {
        GTEST_SKIP() << "the wrapper or the simulator is linked statically: a preloaded "
                        "library cannot move its clock";
    }
    zt::TempDir clock_dir("zelta-clock");
    const std::string offset_file = clock_dir.path("offset");
    ASSERT_TRUE(zt::write_file(offset_file, "0\n"));

    zt::Slot slot;
    slot.write_script("task.sh", "echo $PPID > wrapper.pid\nsleep 60\n");
    slot.write("job.xml", "<job_desc><task><application>task.sh</application></task></job_desc>\n");
    std::vector<std::string> env;
    std::string preload = ZELTA_CLOCK_SHIFT_LIBRARY;
    for (char** e = environ; *e; e++) {
        std::string v = *e;
        if (v.rfind("LD_PRELOAD=", 0) == 0) {
            preload += ":" + v.substr(11);
        } else if (v.rfind("ZELTA_CLOCK_SHIFT_FILE=", 0) != 0 && v.rfind("ASAN_OPTIONS=", 0) != 0) {
            env.push_back(v);
        }
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ZELTA_CLOCK_SHIFT_FILE=" + offset_file);
    // AddressSanitizer wants its runtime first among the libraries; the
    // preloaded one uses no sanitizer.
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    std::vector<std::string> argv{
        zt::sim_path(),     "--slot",  slot.dir,       "--wrapper",
        zt::wrapper_path(), "--quiet", "--status-log", slot.path("sim.log"),
        "--timeout",        "120",     "--client-pid", c.client_pid};
    pid_t sim = zt::spawn(argv, slot.dir, slot.path("sim.out"), slot.path("sim.out"), &env);
    // A wrapper or a simulator that a step holds up is ended with the test.
    struct EndAtExit {
        const zt::Slot& slot;
        pid_t sim;
        ~EndAtExit() {
            int wrapper = zt::read_pid_file(slot, "wrapper.pid");
            if (wrapper > 0 && !zt::process_gone(wrapper)) kill(wrapper, SIGKILL);
            if (sim > 0) kill(sim, SIGKILL);
            if (sim > 0) waitpid(sim, nullptr, 0);
        }
    } end_at_exit{slot, sim};

    auto logged = [&](const char* what, double seconds) {
        return zt::wait_for([&] { return slot.read("stderr.txt").find(what) != std::string::npos; },
                            seconds);
    };
    ASSERT_TRUE(logged("wrapper: running", 30)) << slot.read("stderr.txt");
    const double started = zt::now();
    ASSERT_TRUE(zt::write_file(offset_file, std::to_string((long)c.step) + "\n"));
    // Each process reads the offset again within 20 ms of its next look at the clock.
    usleep(100000);

    zt::SlotControl control;
    const struct {
        const char* request;
        const char* line;
    } requests[] = {{"<suspend/>", "suspend requested: "}, {"<resume/>", "resume requested: "}};
    for (const auto& r : requests) {
        double sent = zt::now();
        ASSERT_TRUE(control.send(slot, r.request));
        EXPECT_TRUE(logged(r.line, 20)) << slot.read("stderr.txt");
        double took = zt::now() - sent;
        EXPECT_LT(took, REQUEST_SECONDS) << r.request << " acted on after " << took << " s";
        std::string line = line_with(slot.read("stderr.txt"), r.line);
        if (line.empty()) continue;
        EXPECT_NEAR(c.step, line_time_minus(line, zt::now()), 30)
            << "the run log's clock did not move: " << line;
    }
    // The wrapper goes on sending its status once a second, and the client its
    // heartbeats: three more status messages come while the job stays resumed.
    size_t before = zt::read_sim_log(slot.path("sim.log")).size();
    EXPECT_TRUE(zt::wait_for(
        [&] { return zt::read_sim_log(slot.path("sim.log")).size() >= before + 3; }, 20));

    double sent = zt::now();
    ASSERT_TRUE(control.send(slot, "<quit/>"));
    zt::RunResult run = zt::wait_child(sim, 60);
    end_at_exit.sim = 0;
    double took = zt::now() - sent;
    std::string log = slot.read("stderr.txt");
    ASSERT_TRUE(run.exited) << log;
    EXPECT_EQ(0, run.exit_code) << log;
    EXPECT_LT(took, QUIT_SECONDS) << "the quit took " << took << " s";
    EXPECT_EQ(std::string::npos, log.find("No heartbeat from client")) << log;

    std::string quit = line_with(log, "quit requested: ");
    double gone_in = number_after(quit, "all gone in ");
    EXPECT_GE(gone_in, 0) << quit;
    EXPECT_LT(gone_in, QUIT_SECONDS) << quit;
    std::string end = line_with(log, "run ended: ");
    double elapsed = number_after(end, "elapsed ");
    EXPECT_GT(elapsed, 0) << end;
    EXPECT_LT(elapsed, zt::now() - started + 30) << end;

    // The simulator's own times (seconds since its start) never ran back or
    // jumped ahead.
    double last = 0;
    for (const zt::SimLogEntry& e : zt::read_sim_log(slot.path("sim.log"))) {
        EXPECT_GE(e.t, last) << "the simulator's time ran back";
        EXPECT_LT(e.t, 120) << "the simulator's time jumped";
        last = e.t;
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStep, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<StepCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
