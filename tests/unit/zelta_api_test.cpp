// The runtime's life cycle with its real timer thread and worker signal:
// each case runs in a forked child inside a temporary slot, since the runtime
// is process-wide and several of its calls end the process.
#include "runtime/zelta_api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "child.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "runtime/init_data.h"
#include "runtime/runtime_state.h"
#include "runtime_slot.h"
#include "slot.h"
#include "system_gaps.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sleeps a second in _exit while other threads still run (to
// let them report). The exits that the timer thread makes end the process
// beside a running worker thread, and the tests here time those exits.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif

namespace {

const char* kInitData = "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n";

using zt::driver_options;
using zt::make_client_slot;

SHM_BLOCK* shm() { return zelta_runtime::state.app_client_shm->shm; }

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

TEST(Finish, StandaloneJobFinishes) {
    struct {
        int status;
        bool marker;
    } table[] = {{0, true}, {3, false}};
    for (auto& t : table) {
        zt::Slot slot;  // no init data: standalone
        zt::RunResult r = zt::run_in_child(
            [&] {
                ZELTA_OPTIONS o = driver_options();
                zelta_init_options(&o);
                EXPECT_EQ(1, zelta_is_standalone());
                APP_INIT_DATA aid;
                zelta_get_init_data(aid);
                EXPECT_EQ(300, aid.checkpoint_period);
                EXPECT_EQ(0, zelta_report_app_status(1, 1, 0.5));
                EXPECT_TRUE(zt::file_exists("zelta_lockfile"));
                if (zt::child_failed()) _exit(100);
                zelta_finish(t.status);
            },
            slot.dir, 30);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(t.status, r.exit_code);
        EXPECT_GE(r.seconds, 1.98);  // zelta_sleep stops 0.01 s early
        EXPECT_EQ(t.marker, slot.exists("zelta_finish_called"));
        EXPECT_FALSE(slot.exists("zelta_lockfile"));
        std::string err = slot.read("stderr.txt");
        EXPECT_TRUE(contains(err, "): Can't open init data file - running in standalone mode\n"))
            << err;
        EXPECT_TRUE(contains(err, "): called zelta_finish\n")) << err;
    }
}

TEST(Init, SharedMemoryThatCannotBeUsedMeansStandalone) {
    struct {
        const char* name;
        long mmap_size;  // -1: no file
    } table[] = {{"no file", -1}, {"empty", 0}, {"shorter than the block", 4096}};
    for (auto& t : table) {
        zt::Slot slot;
        slot.write("init_data.xml", kInitData);
        if (t.mmap_size >= 0) slot.write(MMAPPED_FILE_NAME, std::string(t.mmap_size, '\0'));
        zt::RunResult r = zt::run_in_child(
            [] {
                ZELTA_OPTIONS o = driver_options();
                EXPECT_EQ(0, zelta_init_options_general(o));
                EXPECT_EQ(1, zelta_is_standalone());
                EXPECT_EQ(nullptr, zelta_runtime::state.app_client_shm);
                EXPECT_EQ(0, zelta_runtime::state.options.watch_heartbeat);
            },
            slot.dir, 30);
        EXPECT_EQ(0, r.exit_code) << t.name;
        EXPECT_TRUE(contains(slot.read("stderr.txt"),
                             "): Can't set up shared mem: -1. Will run in standalone mode.\n"))
            << t.name;
    }
}

TEST(Init, SystemVSegmentForOtherKeys) {
    int key = (int)(0x5b000000 | (getpid() & 0xffffff));
    int id = shmget(key, SHM_BLOCK_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    SHM_BLOCK* client = (SHM_BLOCK*)shmat(id, nullptr, 0);
    zt::Slot slot;
    slot.write("init_data.xml", "<app_init_data>\n<shm_key>" + std::to_string(key) +
                                    "</shm_key>\n</app_init_data>\n");
    zt::RunResult r = zt::run_in_child(
        [] {
            ZELTA_OPTIONS o = driver_options();
            ASSERT_EQ(0, zelta_init_options_general(o));
            EXPECT_EQ(0, zelta_is_standalone());
            EXPECT_EQ(0, zelta_report_app_status(1, 0, 0));
        },
        slot.dir, 30);
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");
    EXPECT_EQ(1, client->app_status.buf[0]);
    shmdt(client);
    shmctl(id, IPC_RMID, nullptr);
}

// Every report carries exactly the values it was given, also when only one
// of them changed since the last report, or when a report was dropped
// because the client had not yet taken the one before it.
TEST(Report, EachMessageHoldsItsOwnValues) {
    zt::Slot slot;
    make_client_slot(slot);
    zt::RunResult r = zt::run_in_child(
        [] {
            ZELTA_OPTIONS o = driver_options();
            ASSERT_EQ(0, zelta_init_options_general(o));
            ASSERT_EQ(0, zelta_is_standalone());
            struct Report {
                double cpu, checkpoint, fraction;
                int other_pid;
                double sent, received;
                bool taken;  // the client reads the channel after this report
            } reports[] = {
                {10, 5, 0.25, 0, 0, 0, true},     {10, 5, 0.25, 0, 0, 0, true},  // unchanged
                {11, 5, 0.25, 0, 0, 0, true},  // the CPU time alone
                {11, 6, 0.25, 0, 0, 0, true},  // the checkpoint time alone
                {11, 6, 0.5, 0, 0, 0, false},  // left in the channel...
                {12, 6, 0.5, 0, 0, 0, true},   // ...so this one is dropped
                {13, 6, 0.5, 0, 0, 0, true},      {13, 6, 0.0, 0, 0, 0, true},
                {13, 6, -0.0, 0, 0, 0, true},      // equal to 0.0, but printed apart
                {13, 6, 0.0, 42, 0, 0, true},      // the other process alone
                {13, 6, 0.0, 42, 1e3, 0, true},    // bytes sent alone
                {13, 6, 0.0, 42, 1e3, 2e3, true},  // bytes received alone
                {13, 6, 0.0, 0, 0, 0, true},
            };
            char sent_text[MSG_CHANNEL_SIZE] = "";
            for (const Report& rep : reports) {
                int want = shm()->app_status.has_msg() ? ERR_WRITE : 0;
                if (want == 0) {
                    format_app_status_msg(sent_text, sizeof(sent_text), rep.cpu, rep.checkpoint,
                                          rep.fraction, rep.other_pid, rep.sent, rep.received);
                }
                EXPECT_EQ(want, zelta_report_app_status_aux(rep.cpu, rep.checkpoint, rep.fraction,
                                                            rep.other_pid, rep.sent, rep.received));
                if (!rep.taken) continue;
                char got[MSG_CHANNEL_SIZE];
                ASSERT_TRUE(shm()->app_status.get_msg(got));
                EXPECT_STREQ(sent_text, got) << "cpu " << rep.cpu;
            }
            if (zt::child_failed()) _exit(100);
        },
        slot.dir, 30);
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");
}

TEST(Init, OrdinaryExitReleasesLockButLeavesFile) {
    zt::Slot slot;
    zt::RunResult r = zt::run_in_child(
        [] {
            ZELTA_OPTIONS o = driver_options();
            zelta_init_options_general(o);
            exit(0);
        },
        slot.dir, 30);
    EXPECT_EQ(0, r.exit_code);
    ASSERT_TRUE(slot.exists("zelta_lockfile"));
    FILE_LOCK lock;
    EXPECT_EQ(0, lock.lock(slot.path("zelta_lockfile").c_str()));
}

TEST(TemporaryExit, WritesDelayAndReasonOrFails) {
    zt::Slot slot;
    zt::RunResult r = zt::run_in_child([] { zelta_temporary_exit(60); }, slot.dir, 10);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("60\n", slot.read("zelta_temporary_exit"));

    zt::Slot blocked;
    mkdir(blocked.path("zelta_temporary_exit").c_str(), 0755);
    r = zt::run_in_child(
        [] {
            EXPECT_EQ(ERR_FOPEN, zelta_temporary_exit(600, "Waiting to acquire lock"));
            _exit(zt::child_failed() ? 1 : 42);
        },
        blocked.dir, 10);
    EXPECT_EQ(42, r.exit_code);
}

// The driver's configuration with the timer thread running: the client side
// (a second thread) posts requests and reads status while the worker thread
// reports, polls and opens critical sections, as the driver does.
TEST(DriverOptions, RequestsReachStatusWhileWorkerReports) {
    if (!zt::joins_survive_signal_handlers()) GTEST_SKIP() << zt::no_join_after_handler_reason;
    zt::Slot slot;
    make_client_slot(slot);
    zt::RunResult r = zt::run_in_child(
        [] {
            ZELTA_OPTIONS o = driver_options();
            ASSERT_EQ(0, zelta_init_options(&o));
            ASSERT_EQ(0, zelta_is_standalone());
            std::atomic<bool> stop{false};
            std::atomic<int> reports{0};

            std::thread client([&] {
                sigset_t mask;
                sigemptyset(&mask);
                sigaddset(&mask, SIGALRM);
                pthread_sigmask(SIG_BLOCK, &mask, nullptr);
                char buf[MSG_CHANNEL_SIZE];
                while (!stop) {
                    if (shm()->app_status.get_msg(buf)) {
                        EXPECT_TRUE(contains(buf, "<fraction_done>")) << buf;
                        reports++;
                    }
                    shm()->heartbeat.send_msg("<heartbeat/><wss>1e6</wss>");
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });

            auto status = [] {
                ZELTA_STATUS s;
                zelta_get_status(&s);
                return s;
            };
            auto post_and_wait = [&](const char* msg, const std::function<bool(ZELTA_STATUS)>& ok) {
                ASSERT_TRUE(zt::wait_for([&] { return shm()->control_request.send_msg(msg); }, 2));
                double t0 = zt::now();
                bool seen = false;
                while (!seen && zt::now() - t0 < 2) {
                    zelta_report_app_status(1, 0.5, 0.25);
                    zelta_begin_critical_section();
                    zelta_checkpoint_completed();
                    seen = ok(status());
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_TRUE(seen) << msg;
                EXPECT_LT(zt::now() - t0, 0.5) << msg;
            };
            post_and_wait("<suspend/>", [](ZELTA_STATUS s) { return s.suspended == 1; });
            post_and_wait("<resume/>", [](ZELTA_STATUS s) { return s.suspended == 0; });
            post_and_wait("<quit/>", [](ZELTA_STATUS s) { return s.quit_requested == 1; });
            post_and_wait("<abort/>", [](ZELTA_STATUS s) { return s.abort_requested == 1; });
            EXPECT_EQ(1e6, status().working_set_size);
            EXPECT_EQ(0, status().heartbeat_lost);
            stop = true;
            client.join();
            EXPECT_GT(reports.load(), 0);
            EXPECT_EQ(0, zelta_runtime::state.in_critical_section.load());
        },
        slot.dir, 60);
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");
}

// With act_on_control the runtime acts itself: a quit that arrives inside a
// critical section ends the process soon after the section ends.
TEST(ActOnControl, QuitDeferredUntilCriticalSectionEnds) {
    zt::Slot slot;
    make_client_slot(slot);
    zt::RunResult r = zt::run_in_child(
        [&] {
            ASSERT_EQ(0, zelta_init());
            zelta_begin_critical_section();
            shm()->control_request.send_msg("<quit/>");
            zelta_sleep(1.0);
            char t0[64];
            snprintf(t0, sizeof(t0), "%.6f", zt::now());
            zt::write_file("t0", t0);
            zelta_end_critical_section();
            zelta_sleep(5.0);
            _exit(99);
        },
        slot.dir, 30);
    double ended = zt::now();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code);
    ASSERT_TRUE(slot.exists("t0"));
    EXPECT_LT(ended - atof(slot.read("t0").c_str()), 0.5);
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
    EXPECT_FALSE(slot.exists("zelta_lockfile"));
}

TEST(ActOnControl, AbortEndsWith194) {
    zt::Slot slot;
    make_client_slot(slot);
    zt::RunResult r = zt::run_in_child(
        [] {
            ASSERT_EQ(0, zelta_init());
            shm()->control_request.send_msg("<abort/>");
            zelta_sleep(5.0);
            _exit(99);
        },
        slot.dir, 30);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(194, r.exit_code) << slot.read("stderr.txt");
}

// A direct suspension holds the worker thread in its signal handler.
TEST(ActOnControl, SuspendHoldsWorkerThread) {
    if (!zt::joins_survive_signal_handlers()) GTEST_SKIP() << zt::no_join_after_handler_reason;
    zt::Slot slot;
    make_client_slot(slot);
    zt::RunResult r = zt::run_in_child(
        [] {
            ASSERT_EQ(0, zelta_init());
            std::atomic<long> progress{0};
            std::atomic<bool> done{false};
            std::thread client([&] {
                // The worker signal must reach the main thread only.
                sigset_t mask;
                sigemptyset(&mask);
                sigaddset(&mask, SIGALRM);
                pthread_sigmask(SIG_BLOCK, &mask, nullptr);
                auto advances = [&] {
                    long p = progress;
                    zelta_sleep(0.5);
                    return progress > p;
                };
                EXPECT_TRUE(advances());
                shm()->control_request.send_msg("<suspend/>");
                zelta_sleep(1.5);  // the worker enters its 1 s sleep loop
                EXPECT_FALSE(advances());
                shm()->control_request.send_msg("<resume/>");
                zelta_sleep(1.2);
                EXPECT_TRUE(advances());
                done = true;
            });
            while (!done) {
                progress++;
                usleep(1000);
            }
            client.join();
        },
        slot.dir, 30);
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");
}

// Blocks the worker signal in the calling thread (a test's client thread):
// SIGALRM must reach the main thread only.
void block_worker_signal() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

// A quit that arrives while a direct suspension holds the worker thread in
// its signal handler still ends the process: the exit does not wait for the
// worker.
TEST(ActOnControl, QuitEndsADirectlySuspendedProcess) {
    zt::Slot slot;
    make_client_slot(slot);
    zt::RunResult r = zt::run_in_child(
        [] {
            ASSERT_EQ(0, zelta_init());
            std::thread client([] {
                block_worker_signal();
                shm()->control_request.send_msg("<suspend/>");
                zelta_sleep(1.5);  // the worker enters its 1 s sleep loop
                shm()->control_request.send_msg("<quit/>");
            });
            client.detach();
            for (;;) usleep(1000);
        },
        slot.dir, 30);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_LT(r.seconds, 5);
    EXPECT_FALSE(slot.exists("zelta_lockfile"));
}

// With signal_descendants the timer thread stops and continues the
// application's descendants itself, each through its checked identity.
TEST(ActOnControl, SuspendAndResumeReachTheDescendants) {
    if (!zt::joins_survive_signal_handlers()) GTEST_SKIP() << zt::no_join_after_handler_reason;
    zt::Slot slot;
    make_client_slot(slot);
    zt::RunResult r = zt::run_in_child(
        [] {
            pid_t descendant = fork();
            if (descendant == 0) {
                int null = open("/dev/null", O_RDWR);
                for (int fd = 0; fd < 3; fd++) dup2(null, fd);
                for (;;) pause();
            }
            ZELTA_OPTIONS o{};
            o.take_control_msgs = 1;
            o.act_on_control = 1;
            o.signal_descendants = 1;
            ASSERT_EQ(0, zelta_init_options(&o));
            std::atomic<bool> done{false};
            std::thread client([&] {
                block_worker_signal();
                shm()->control_request.send_msg("<suspend/>");
                EXPECT_TRUE(zt::wait_for([&] { return zt::process_state(descendant) == 'T'; }, 5));
                shm()->control_request.send_msg("<resume/>");
                EXPECT_TRUE(zt::wait_for([&] { return zt::process_state(descendant) == 'S'; }, 5));
                done = true;
            });
            while (!done) usleep(1000);
            client.join();
            kill(descendant, SIGKILL);
            waitpid(descendant, nullptr, 0);
        },
        slot.dir, 30);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code);
}

// The exit that the timer thread asks for flushes every stream and reads the
// process table for the descendants: work that must not run inside a signal
// handler that may have interrupted the worker in malloc or stdio (it would
// hang on the allocator's lock). Each round ends the process while its worker
// allocates and writes without a pause; every round must end, with the
// worker's buffered output written and the descendant ended.
TEST(ActOnControl, ExitWhileTheWorkerAllocatesAndWrites) {
    ZELTA_OPTIONS o{};
    o.is_main_program = 1;
    o.watch_heartbeat = 1;
    o.take_control_msgs = 1;
    o.act_on_control = 1;
    o.signal_descendants = 1;
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        zt::Slot slot;
        make_client_slot(slot);
        zt::RunResult r = zt::run_in_child(
            [&] {
                pid_t descendant = fork();
                if (descendant == 0) {
                    // Holds none of the test runner's pipes open.
                    int null = open("/dev/null", O_RDWR);
                    for (int fd = 0; fd < 3; fd++) dup2(null, fd);
                    for (;;) pause();
                }
                zt::write_file("descendant", std::to_string(descendant));
                ASSERT_EQ(0, zelta_init_options(&o));
                FILE* out = fopen("out.txt", "w");
                ASSERT_TRUE(out);
                setvbuf(out, nullptr, _IOFBF, 1 << 16);
                fputs("buffered before the exit\n", out);
                FILE* sink = fopen("/dev/null", "w");
                ASSERT_TRUE(sink);
                std::thread client([] {
                    block_worker_signal();
                    zelta_sleep(0.3);
                    shm()->control_request.send_msg("<quit/>");
                });
                client.detach();
                // Sizes past the per-thread cache, so that each call takes
                // the allocator's lock.
                for (unsigned i = 0;; i++) {
                    void* volatile block = malloc(1100 + (i * 7919) % 4000);
                    free(block);
                    if (i % 64 == 0) fprintf(sink, "%u\n", i);
                }
            },
            slot.dir, 20);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(0, r.exit_code);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ("buffered before the exit\n", slot.read("out.txt"));
        EXPECT_FALSE(slot.exists("zelta_lockfile"));
        pid_t descendant = atoi(slot.read("descendant").c_str());
        ASSERT_GT(descendant, 0);
        EXPECT_TRUE(zt::wait_for([&] { return zt::process_gone(descendant); }, 5));
        if (HasFailure()) {
            kill(descendant, SIGKILL);
            break;
        }
    }
}

char process_state(pid_t pid) {
    std::string stat = zt::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? '?' : stat[p + 2];
}

// The monitor process passes the client's requests on to the worker child.
TEST(Monitor, RelaysSuspendResumeAndQuit) {
    zt::Slot slot;
    make_client_slot(slot);
    pid_t monitor = fork();
    if (monitor == 0) {
        if (chdir(slot.dir.c_str()) != 0) _exit(126);
        ZELTA_OPTIONS o = driver_options();
        o.fork_monitor = 1;
        zelta_init_options(&o);
        zt::write_file("worker_pid.tmp", std::to_string(getpid()));
        rename("worker_pid.tmp", "worker_pid");
        for (;;) pause();
    }
    ASSERT_TRUE(zt::wait_for([&] { return slot.exists("worker_pid"); }, 10));
    pid_t worker = atoi(slot.read("worker_pid").c_str());
    ASSERT_GT(worker, 0);
    void* p = nullptr;
    ASSERT_EQ(0, attach_shmem_mmap(slot.path(MMAPPED_FILE_NAME).c_str(), &p));
    SHM_BLOCK* b = (SHM_BLOCK*)p;

    b->control_request.send_msg("<suspend/>");
    EXPECT_TRUE(zt::wait_for([&] { return process_state(worker) == 'T'; }, 2));
    ASSERT_TRUE(zt::wait_for([&] { return b->control_request.send_msg("<resume/>"); }, 2));
    EXPECT_TRUE(zt::wait_for([&] { return process_state(worker) == 'S'; }, 2));
    ASSERT_TRUE(zt::wait_for([&] { return b->control_request.send_msg("<quit/>"); }, 2));
    zt::RunResult r = zt::wait_child(monitor, 10);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_TRUE(zt::wait_for([&] { return kill(worker, 0) != 0; }, 5));
    munmap(p, SHM_BLOCK_SIZE);
}

TEST(Monitor, FinishesWithWorkersStatus) {
    zt::Slot slot;
    make_client_slot(slot);
    zt::RunResult r = zt::run_in_child(
        [] {
            ZELTA_OPTIONS o = driver_options();
            o.fork_monitor = 1;
            zelta_init_options(&o);
            _exit(5);  // the worker
        },
        slot.dir, 30);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(5, r.exit_code);
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
    EXPECT_FALSE(slot.exists("zelta_lockfile"));
}

}  // namespace
