// Many slots at once: 50 wrappers (200 with ZELTA_FAULT_LONG=1), each in its
// own slot with its own init data and shared block and a job of three short
// checkpointing tasks, all started together. Every job must finish correctly,
// and the wrapper's own CPU time per slot is measured: read from
// /proc/<pid>/stat once the wrapper has ended but before it is reaped, so it
// holds the wrapper's time alone, without its tasks'. This test process is
// the client of every slot: it names itself as client_pid and takes the
// status messages off each block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/app_ipc.h"
#include "slot.h"

namespace {

constexpr int NTASKS = 3;

void write_job(const zt::Slot& slot) {
    std::string xml = "<job_desc>\n";
    for (int i = 0; i < NTASKS; i++) {
        std::string n = "t" + std::to_string(i);
        xml += "<task><application>" + zt::test_program("ckpt_task") +
               "</application><command_line>" + n + " " + std::to_string(i) +
               " 6 100 2</command_line><checkpoint_filename>" + n +
               ".ckpt</checkpoint_filename></task>\n";
    }
    slot.write("job.xml", xml + "</job_desc>\n");
}

// utime + stime (the process's own, all threads) in clock ticks, from the
// stat line of a process; -1 when it cannot be read.
long own_cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return -1;
    size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(line.substr(close + 2));
    std::string field;
    long utime = -1, stime = -1;
    // Fields after the name start at field 3 (state); utime is 14, stime 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = atol(field.c_str());
        if (i == 15) stime = atol(field.c_str());
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

struct Running {
    std::unique_ptr<zt::Slot> slot;
    SHM_BLOCK* block = nullptr;
    pid_t pid = 0;
    bool ended = false;
    int status = 0;
    long cpu_ticks = -1;
    double seconds = 0;
    int status_messages = 0;
};

TEST(Load, ManySlotsAtOnceAllFinishCorrectly) {
    const char* long_env = getenv("ZELTA_FAULT_LONG");
    const int nslots = long_env && *long_env && strcmp(long_env, "0") ? 200 : 50;

    // The reference output of each task, from one slot run alone.
    zt::Slot reference;
    write_job(reference);
    zt::RunResult ref = zt::run({zt::wrapper_path()}, reference.dir, 60);
    ASSERT_TRUE(ref.exited && ref.exit_code == 0) << reference.read("stderr.txt");

    std::vector<Running> slots(nslots);
    for (Running& r : slots) {
        r.slot = std::make_unique<zt::Slot>();
        write_job(*r.slot);
        r.slot->write("init_data.xml", "<app_init_data>\n<client_pid>" + std::to_string(getpid()) +
                                           "</client_pid>\n<shm_key>-1</shm_key>\n"
                                           "</app_init_data>\n");
        r.slot->write("zelta_mmap_file", std::string(SHM_BLOCK_SIZE, '\0'));
        int fd = open(r.slot->path("zelta_mmap_file").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        void* p = mmap(nullptr, SHM_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(MAP_FAILED, p);
        r.block = static_cast<SHM_BLOCK*>(p);
    }
    double start = zt::now();
    for (Running& r : slots) r.pid = zt::spawn({zt::wrapper_path()}, r.slot->dir);

    // Take status messages off every block; note each wrapper's CPU time
    // once it has ended, then reap it.
    int left = nslots;
    while (left > 0 && zt::now() - start < 120) {
        for (Running& r : slots) {
            if (r.ended) continue;
            char msg[MSG_CHANNEL_SIZE];
            if (r.block->app_status.get_msg(msg)) r.status_messages++;
            siginfo_t info = {};
            if (waitid(P_PID, (id_t)r.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == r.pid) {
                r.cpu_ticks = own_cpu_ticks(r.pid);
                r.seconds = zt::now() - start;
                waitpid(r.pid, &r.status, 0);
                r.ended = true;
                left--;
            }
        }
        usleep(20000);
    }
    double wall = zt::now() - start;
    for (Running& r : slots) {
        if (!r.ended) {
            kill(r.pid, SIGKILL);
            waitpid(r.pid, nullptr, 0);
        }
    }
    ASSERT_EQ(0, left) << "wrappers still running after 120 s";

    long hz = sysconf(_SC_CLK_TCK);
    std::vector<double> cpu;
    double longest = 0;
    int fewest_messages = 1 << 30;
    for (Running& r : slots) {
        const zt::Slot& s = *r.slot;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
            << s.dir << ": status " << r.status << "\n"
            << s.read("stderr.txt");
        EXPECT_TRUE(s.exists("zelta_finish_called")) << s.dir;
        EXPECT_EQ("3 ", s.read("wrapper_checkpoint.txt").substr(0, 2)) << s.dir;
        for (int i = 0; i < NTASKS; i++) {
            std::string out = "t" + std::to_string(i) + ".out";
            EXPECT_EQ(reference.read(out), s.read(out)) << s.dir << " " << out;
        }
        // Each task ran once, start to end, and nothing was recorded amiss.
        std::string log = s.read("runs.log");
        EXPECT_EQ(2 * NTASKS, (int)std::count(log.begin(), log.end(), '\n')) << log;
        EXPECT_EQ("", s.read("violations.log")) << s.dir;
        EXPECT_GT(r.status_messages, 0) << s.dir;
        EXPECT_GE(r.cpu_ticks, 0);
        cpu.push_back((double)r.cpu_ticks / (double)hz);
        longest = std::max(longest, r.seconds);
        fewest_messages = std::min(fewest_messages, r.status_messages);
        munmap(r.block, SHM_BLOCK_SIZE);
    }
    std::sort(cpu.begin(), cpu.end());
    double total = 0;
    for (double c : cpu) total += c;
    printf(
        "slots at once: %d, all finished in %.1f s (longest job %.1f s); wrapper CPU per slot: "
        "mean %.3f s, median %.3f s, max %.3f s (%.2f%% of one CPU over the job); "
        "fewest status messages taken from a slot: %d\n",
        nslots, wall, longest, total / nslots, cpu[cpu.size() / 2], cpu.back(),
        100.0 * (total / nslots) / longest, fewest_messages);
}

}  // namespace
