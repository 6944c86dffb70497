// The timer thread's tick, driven one tick at a time: each test starts the
// runtime without its thread (zelta_init_options_general) in a forked child
// inside a temporary slot, plays the client through the shared block and
// calls timer_tick() itself.
#include "runtime/timer_thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "lib/error_numbers.h"
#include "lib/program.h"
#include "lib/util.h"
#include "runtime/runtime_state.h"
#include "runtime_slot.h"
#include "slot.h"

using namespace zelta_runtime;

namespace {

using zt::driver_options;
using zt::RuntimeSlot;

// Valid only inside in_runtime's child after the init call has attached the shared block; the
// pointer is followed without a check.
SHM_BLOCK* shm() { return state.app_client_shm->shm; }

// Ten ticks stand for one second of the runtime's time, so 300 ticks play 30 seconds without
// waiting for them. The ticks run in the calling thread: whatever they change can be tested as
// soon as this returns.
void ticks(int n) {
    for (int i = 0; i < n; i++) timer_tick();
}

ZELTA_STATUS status() {
    ZELTA_STATUS s;
    zelta_get_status(&s);
    return s;
}

// Plays the client's read. Taking a message also empties the channel, which the runtime needs
// before it can send the next one; an empty string means there was no message.
std::string take(MSG_CHANNEL& c) {
    char buf[MSG_CHANNEL_SIZE];
    return c.get_msg(buf) ? buf : "";
}

// Each call forks its own child, so the runtime's global state starts fresh and nothing fn
// changes, even through a reference capture, is seen in the parent. The parent learns the outcome
// from the exit code and prints the run log when it is not 0.
void in_runtime(const RuntimeSlot& slot, ZELTA_OPTIONS o, const std::function<void()>& fn) {
    zt::RunResult r = zt::run_in_child(
        [&] {
            // A failed ASSERT returns from this lambda, so fn does not run, and does not touch
            // shm(), when the runtime failed to start or came up standalone.
            ASSERT_EQ(0, zelta_init_options_general(o));
            ASSERT_FALSE(zelta_is_standalone());
            fn();
        },
        slot.dir, 60);
    EXPECT_TRUE(r.exited && r.exit_code == 0)
        << "child: exit " << r.exit_code << " signal " << r.signal << "\n"
        << slot.read("stderr.txt");
}

TEST(TimerTick, ControlRequestsRecordedWithDriverOptions) {
    RuntimeSlot slot;
    in_runtime(slot, driver_options(), [] {
        // The rows share one runtime, so each expects what the earlier ones left behind. Quit,
        // abort and reread stay set once requested, while suspended follows the latest request:
        // "<resume/><abort/>" brings it back to 0 with quit still 1.
        struct {
            const char* msg;
            int suspended, quit, abort, reread;
        } steps[] = {
            {"<suspend/>", 1, 0, 0, 0},
            {"<resume/>", 0, 0, 0, 0},  // one tick after the suspension
            {"<suspend/><quit/>", 1, 1, 0, 0},
            {"", 1, 1, 0, 0},
            {"<resume/><abort/>", 0, 1, 1, 0},
            {"<reread_app_info/>", 0, 1, 1, 1},
            {"unknown text", 0, 1, 1, 1},
        };
        for (auto& s : steps) {
            // The empty row sends nothing and shows that a tick without a message leaves the flags
            // as they were.
            if (*s.msg) {
                ASSERT_TRUE(shm()->control_request.send_msg(s.msg));
            }
            ticks(1);
            ZELTA_STATUS st = status();
            EXPECT_EQ(s.suspended, st.suspended) << s.msg;
            EXPECT_EQ(s.quit, st.quit_requested) << s.msg;
            EXPECT_EQ(s.abort, st.abort_requested) << s.msg;
            EXPECT_EQ(s.reread, st.reread_app_info) << s.msg;
            // Every request is consumed within one tick, the unknown text included; otherwise the
            // next row's send would find the channel occupied.
            EXPECT_FALSE(shm()->control_request.has_msg());
        }
        // Nothing was acted on: the process is still here after the ticks.
        ticks(20);
        // The sum is 0 only if both flags are 0. By now 27 ticks have passed, far from the 300 of
        // a heartbeat loss.
        EXPECT_EQ(0, status().heartbeat_lost + (int)state.worker_thread_exit_flag);
    });
}

TEST(TimerTick, HeartbeatLossAfterThirtySecondsOfSilence) {
    RuntimeSlot slot;
    const char* line = " No heartbeat from client for 30 sec - exiting\n";
    in_runtime(slot, driver_options(), [&] {
        // Silence of exactly 300 ticks is not yet a loss; it has to be longer.
        ticks(300);
        EXPECT_EQ(0, status().heartbeat_lost);
        ticks(10);  // tick 310: the first once-a-second test past 300 ticks
        EXPECT_EQ(1, status().heartbeat_lost);
        EXPECT_EQ(1, slot.count("stderr.txt", line));
        // The driver may wait long for a task that ignores SIGTERM: the
        // line is not written again meanwhile.
        ticks(100);
        EXPECT_EQ(1, status().heartbeat_lost);
        EXPECT_EQ(1, slot.count("stderr.txt", line));
    });
}

TEST(TimerTick, HeartbeatPostponesLossAndCriticalSectionDefersIt) {
    RuntimeSlot slot;
    in_runtime(slot, driver_options(), [] {
        ticks(290);
        // The message is read at tick 291, and the silence is counted anew from there: 590 - 291 =
        // 299 ticks.
        ASSERT_TRUE(shm()->heartbeat.send_msg("<heartbeat/>"));
        ticks(300);  // tick 590: 299 ticks after the heartbeat
        EXPECT_EQ(0, status().heartbeat_lost);
        zelta_begin_critical_section();
        // At tick 690 the silence is 399 ticks long, well past the limit, and only the open
        // critical section holds the loss back.
        ticks(100);
        EXPECT_EQ(0, status().heartbeat_lost);
        zelta_end_critical_section();
        // Ending the section does not itself report the loss. The next once-a-second test does, so
        // up to ten ticks are needed.
        ticks(10);
        EXPECT_EQ(1, status().heartbeat_lost);
    });
}

TEST(TimerTick, HeartbeatFigures) {
    RuntimeSlot slot;
    in_runtime(slot, driver_options(), [] {
        // The working set figures carry over from row to row when a message lacks them or holds an
        // unusable value such as 1e999 or nan. Text that is no number at all, as in the last row,
        // gives 0 instead. The network flag is not carried over: each message sets it anew.
        struct {
            const char* msg;
            double wss, max_wss;
            int network_suspended;
        } steps[] = {
            {"<heartbeat/><wss>2e9</wss>", 2e9, 0, 0},
            {"<wss>1e999</wss>", 2e9, 0, 0},  // range error: kept
            {"<max_wss>  5e8</max_wss><suspend_network/>", 2e9, 5e8, 1},
            {"<heartbeat/>", 2e9, 5e8, 0},  // absent: network not suspended
            {"<max_wss>nan</max_wss><suspend_network>1</suspend_network>", 2e9, 5e8, 1},
            {"<wss>abc</wss><suspend_network>0</suspend_network>", 0, 5e8, 0},
        };
        for (auto& s : steps) {
            ASSERT_TRUE(shm()->heartbeat.send_msg(s.msg));
            ticks(1);
            ZELTA_STATUS st = status();
            EXPECT_EQ(s.wss, st.working_set_size) << s.msg;
            EXPECT_EQ(s.max_wss, st.max_working_set_size) << s.msg;
            EXPECT_EQ(s.network_suspended, st.network_suspended) << s.msg;
        }
    });
}

TEST(TimerTick, ClientProcessWatchedEveryTenSeconds) {
    // A live client needs no heartbeat.
    RuntimeSlot alive("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
    in_runtime(alive, driver_options(), [] {
        ticks(1000);
        EXPECT_EQ(0, status().heartbeat_lost);
    });

    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // The child must be reaped here: until then its pid would still belong to an existing, though
    // finished, process.
    waitpid(gone, nullptr, 0);
    RuntimeSlot dead("<client_pid>" + std::to_string(gone) + "</client_pid>\n");
    in_runtime(dead, driver_options(), [] {
        // No watch of the process has come up by tick 90; the one at tick 100 finds it gone. That
        // is long before 300 ticks of silence, so the loss can only come from the pid.
        ticks(90);
        EXPECT_EQ(0, status().heartbeat_lost);
        ticks(10);
        EXPECT_EQ(1, status().heartbeat_lost);
    });
}

TEST(TimerTick, CheckpointCountdown) {
    RuntimeSlot slot("<checkpoint_period>3</checkpoint_period>\n");
    in_runtime(slot, driver_options(), [] {
        // A period of 3 seconds is 30 ticks: not due after 20, due after 30.
        ticks(20);
        EXPECT_EQ(0, zelta_time_to_checkpoint());
        ticks(10);
        EXPECT_EQ(1, zelta_time_to_checkpoint());
        // An answer of 1 from zelta_time_to_checkpoint() also enters a critical section, so the
        // application must call zelta_checkpoint_completed() to leave it. That call restarts the
        // countdown at the full period.
        EXPECT_EQ(1, state.in_critical_section.load());
        ticks(50);  // the countdown stops while ready
        EXPECT_EQ(0, zelta_checkpoint_completed());
        EXPECT_EQ(0, state.in_critical_section.load());
        EXPECT_EQ(3, state.time_until_checkpoint.load());
        EXPECT_EQ(0, zelta_time_to_checkpoint());
        zelta_checkpoint_completed();  // unbalanced: stays at 0
        EXPECT_EQ(0, state.in_critical_section.load());

        // The larger of the two periods holds: 8 replaces the client's 3 in the running countdown
        // at once, and again when the next checkpoint completes.
        zelta_set_min_checkpoint_period(8);
        EXPECT_EQ(8, state.time_until_checkpoint.load());
        zelta_checkpoint_completed();
        EXPECT_EQ(8, state.time_until_checkpoint.load());
    });

    RuntimeSlot zero("<checkpoint_period>0</checkpoint_period>\n");
    // A period of 0 falls back to the default of 300 seconds.
    in_runtime(zero, driver_options(), [] { EXPECT_EQ(300, state.time_until_checkpoint.load()); });
}

TEST(TimerTick, HugeCheckpointPeriodIsCappedNotWrapped) {
    RuntimeSlot huge("<checkpoint_period>1e300</checkpoint_period>\n");
    in_runtime(huge, driver_options(), [] {
        // 1e300 does not fit an int, and converting it unchecked would be undefined; a negative
        // result could make a checkpoint due at once.
        EXPECT_EQ(INT_MAX, state.time_until_checkpoint.load());
        ticks(20);
        EXPECT_EQ(0, zelta_time_to_checkpoint());
    });
}

TEST(TimerTick, StatusReportsFromTheApplication) {
    RuntimeSlot slot;
    in_runtime(slot, driver_options(), [] {
        EXPECT_EQ(0, zelta_report_app_status(12.5, 10, 0.25));
        // The first report is still unread, so the second is refused rather than written over it.
        // The take() below gets the figures of the first: 12.5, 10 and 0.25.
        EXPECT_EQ(ERR_WRITE, zelta_report_app_status(13, 10, 0.3));
        EXPECT_EQ(
            "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
            "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
            "<fraction_done>2.500000e-01</fraction_done>\n",
            take(shm()->app_status));
        ticks(30);  // send_status is off: the timer thread sends nothing
        EXPECT_EQ("", take(shm()->app_status));
        EXPECT_EQ(0, zelta_report_app_status_aux(1, 1, 1, 77, 0, 0));
        // The extra fields of the aux call travel in the same message as the ordinary status; the
        // pid given as 77 comes out in its own tag.
        EXPECT_NE(std::string::npos, take(shm()->app_status).find("<other_pid>77</other_pid>\n"));
    });
}

TEST(TimerTick, TimerStatusScalesFractionAndPausesWhenSuspended) {
    // This task is the second half of a larger piece of work: 100 CPU seconds are already spent,
    // and its own fraction of 0 to 1 maps to 0.5 to 1 overall.
    RuntimeSlot slot(
        "<wu_cpu_time>100</wu_cpu_time>\n<fraction_done_start>0.5</fraction_done_start>\n"
        "<fraction_done_end>1</fraction_done_end>\n");
    ZELTA_OPTIONS o = driver_options();
    o.send_status = 1;
    in_runtime(slot, o, [] {
        ticks(10);
        std::string first = take(shm()->app_status);
        // Until the application reports a checkpoint, the checkpoint time is the CPU time the
        // earlier part had used.
        EXPECT_NE(std::string::npos, first.find("<checkpoint_cpu_time>1.000000e+02<"));
        EXPECT_EQ(std::string::npos, first.find("fraction_done"));  // unknown yet

        zelta_fraction_done(0.5);
        zelta_need_network();
        zelta_network_usage(10, 0);
        ticks(10);
        std::string msg = take(shm()->app_status);
        // The task's 0.5 is scaled into its range: 0.5 + 0.5 * (1 - 0.5) = 0.75. The three lines
        // are matched as one text, so their order counts too.
        EXPECT_NE(std::string::npos, msg.find("<want_network>1</want_network>\n"
                                              "<fraction_done>7.500000e-01</fraction_done>\n"
                                              "<bytes_sent>10.000000</bytes_sent>\n"));
        double cpu = 0;
        zelta_wu_cpu_time(cpu);
        EXPECT_GE(cpu, 100);

        // The poll gives 1 while the network asked for above is not yet available, and 0 once the
        // client has announced it.
        EXPECT_EQ(1, zelta_network_poll());
        shm()->control_request.send_msg("<network_available/><suspend/>");
        ticks(10);
        EXPECT_EQ(0, zelta_network_poll());
        EXPECT_EQ("", take(shm()->app_status));
        // Read only after the suspension has been taken in, so the next ten ticks must leave it
        // exactly equal.
        double elapsed = zelta_elapsed_time();
        ticks(10);
        EXPECT_EQ(elapsed, zelta_elapsed_time());  // not counted while suspended
    });
}

TEST(TimerTick, UploadStatusFiles) {
    RuntimeSlot slot;
    slot.write("zelta_ufs_out.dat", "<status>0</status>\n");
    slot.write("zelta_ufs_hex", "<status>0x10</status>\n");
    slot.write("zelta_ufs_bad", "<status>abc</status>\n");
    slot.write("zelta_ufs_empty", "");
    // A link a task made to a file outside the slot: its line must not reach
    // the run log, which the task can read.
    zt::TempDir outside;
    // The file holds a well-formed status, so the ERR_NOT_FOUND for "leak" below shows that it was
    // not read through the link.
    zt::write_file(outside.path("secret"), "<status>7</status> the volunteer's secret\n");
    ASSERT_EQ(0, symlink(outside.path("secret").c_str(), slot.path("zelta_ufs_leak").c_str()));
    ZELTA_OPTIONS o = driver_options();
    o.relay_trickle_downs = 1;
    in_runtime(slot, o, [&] {
        std::string out = "out.dat", hex = "hex", bad = "bad", none = "none";
        // The file exists from the start but counts only after the client's announcement: the
        // status files are read when <upload_file_status/> arrives, not when the application asks.
        EXPECT_EQ(ERR_NOT_FOUND, zelta_upload_status(out));
        ASSERT_TRUE(shm()->trickle_down.send_msg("<upload_file_status/>"));
        ticks(1);
        EXPECT_EQ(0, zelta_upload_status(out));
        // 0x10 is read as hexadecimal, giving 16.
        EXPECT_EQ(16, zelta_upload_status(hex));
        EXPECT_EQ(ERR_NOT_FOUND, zelta_upload_status(bad));
        EXPECT_EQ(ERR_NOT_FOUND, zelta_upload_status(none));
        std::string err = slot.read("stderr.txt");
        EXPECT_NE(std::string::npos,
                  err.find(" handle_upload_file_status: can't parse <status>abc</status>\n"));
        EXPECT_NE(std::string::npos,
                  err.find(" handle_upload_file_status: can't parse zelta_ufs_empty\n"));
        std::string leak = "leak";
        EXPECT_EQ(ERR_NOT_FOUND, zelta_upload_status(leak));
        // The word occurs both in the outside file's name and in its text, so this excludes either
        // from the log.
        EXPECT_EQ(std::string::npos, err.find("secret")) << err;
    });
}

TEST(TimerTick, TrickleUpAnnouncedAndRetriedWhenChannelFull) {
    RuntimeSlot slot;
    slot.write("x_trickle_down_1", "t");
    ZELTA_OPTIONS o = driver_options();
    o.relay_trickle_ups = 1;
    o.relay_trickle_downs = 1;
    in_runtime(slot, o, [&] {
        // The call writes the file at once; the client is told of it later, by a once-a-second
        // step of the timer.
        ASSERT_EQ(0, zelta_send_trickle_up("science", "<x>1</x>"));
        EXPECT_EQ("<variety>science</variety>\n<x>1</x>", slot.read("trickle_up.xml"));
        ticks(10);
        EXPECT_EQ("<have_new_trickle_up/>\n", take(shm()->trickle_up));

        // Fills the channel, as if the client were slow to read. Both announcements that come up
        // below must wait and must not overwrite this message.
        ASSERT_TRUE(shm()->trickle_up.send_msg("not yet read"));
        std::string name = "result.out";
        ASSERT_EQ(0, zelta_upload_file(name));
        EXPECT_TRUE(slot.exists("zelta_ufr_result.out"));
        zelta_send_trickle_up("v", "t");
        ticks(10);
        EXPECT_EQ("not yet read", take(shm()->trickle_up));
        ticks(10);
        // The blocked announcements were kept and go out together in one message once the channel
        // is free.
        EXPECT_EQ("<have_new_trickle_up/>\n<have_new_upload_file/>\n", take(shm()->trickle_up));

        char buf[8];
        // This file was in the slot before the start and is found without an announcement. Its
        // name is cut to fit the buffer: seven characters and the terminating null.
        EXPECT_EQ(1, zelta_receive_trickle_down(buf, sizeof(buf)));
        EXPECT_STREQ("x_trick", buf);
        remove("x_trickle_down_1");
        // A search that finds nothing also stops further searches, which is why y_trickle_down
        // stays unseen until <have_trickle_down/> arrives.
        EXPECT_EQ(0, zelta_receive_trickle_down(buf, sizeof(buf)));
        slot.write("y_trickle_down", "t");
        EXPECT_EQ(0, zelta_receive_trickle_down(buf, sizeof(buf)));  // until announced
        shm()->trickle_down.send_msg("<have_trickle_down/>");
        ticks(1);
        EXPECT_EQ(1, zelta_receive_trickle_down(buf, sizeof(buf)));
    });

    ZELTA_OPTIONS off = driver_options();
    RuntimeSlot slot2;
    // The options as driver_options() gives them leave trickle-ups off, and the call reports that
    // instead of writing a file.
    in_runtime(slot2, off, [] { EXPECT_EQ(ERR_OPTION_OFF, zelta_send_trickle_up("v", "t")); });
}

TEST(TimerTick, GraphicsRequestsUnansweredWithoutGraphicsApp) {
    RuntimeSlot slot;
    in_runtime(slot, driver_options(), [] {
        ASSERT_TRUE(shm()->graphics_mode_request.send_msg("<mode_window/>"));
        ticks(30);
        // The request is left on the channel, neither consumed nor answered.
        EXPECT_TRUE(shm()->graphics_mode_request.has_msg());
        EXPECT_FALSE(shm()->graphics_mode_reply.has_msg());
    });
}

TEST(TimerTick, GraphicsProgramStartedAndHidden) {
    RuntimeSlot slot;
    // With exec the shell becomes the sleep itself, so the pid the runtime holds is the
    // long-running process and no child of it is left behind.
    slot.write_script("gfx.sh", "exec sleep 30\n");
    slot.write("graphics_app", "<soft_link>gfx.sh</soft_link>\n");
    in_runtime(slot, driver_options(), [] {
        ticks(1);
        // The first tick tells the client, unasked, that a graphics program exists and is hidden.
        EXPECT_EQ("<mode_hide_graphics/>", take(shm()->graphics_mode_reply));
        shm()->graphics_mode_request.send_msg("<mode_window/>");
        ticks(1);
        EXPECT_EQ("<mode_window/>", take(shm()->graphics_mode_reply));
        // Copied now because hiding the graphics resets the stored pid to 0, and the process must
        // still be checked afterwards.
        int pid = state.ga_win.pid;
        ASSERT_NE(0, pid);
        EXPECT_TRUE(child_running_or_reap(pid));
        shm()->graphics_mode_request.send_msg("<mode_hide_graphics/>");
        ticks(1);
        EXPECT_EQ("<mode_hide_graphics/>", take(shm()->graphics_mode_reply));
        EXPECT_EQ(0, state.ga_win.pid.load());
        // The end of the process is not immediate, so it is polled for; the check also reaps it.
        EXPECT_TRUE(zt::wait_for([&] { return !child_running_or_reap(pid); }, 5));
    });
}

TEST(TimerTick, WebGraphicsUrlWaitsForEmptyReplyChannel) {
    RuntimeSlot slot;
    in_runtime(slot, driver_options(), [] {
        ticks(1);  // no graphics program: nothing on the reply channel
        shm()->graphics_mode_reply.send_msg("client has not read this");
        zelta_web_graphics_url("http://localhost:8080/");
        zelta_remote_desktop_addr("localhost:3389");
        // Tick 10 is a once-a-second step that finds the channel occupied. Both texts stay pending
        // and then go out one per second, the URL first.
        ticks(9);
        EXPECT_EQ("client has not read this", take(shm()->graphics_mode_reply));
        ticks(10);
        EXPECT_EQ("<web_graphics_url>http://localhost:8080/</web_graphics_url>",
                  take(shm()->graphics_mode_reply));
        ticks(10);
        EXPECT_EQ("<remote_desktop_addr>localhost:3389</remote_desktop_addr>",
                  take(shm()->graphics_mode_reply));
    });
}

// What the client gets on the reply channel for the texts given before the
// once-a-second steps: the latest of each kind, the URL first.
TEST(TimerTick, LatestWebGraphicsTextsReachTheClient) {
    // Longer than the 255 characters kept. The cut applies to the text alone, so the closing tag
    // still arrives whole.
    const std::string long_text(300, 'u');
    struct Call {
        bool url;  // else the remote desktop address
        std::string text;
    };
    struct Case {
        const char* name;
        std::vector<Call> calls;
        std::vector<std::string> want;  // the messages, in order
    } cases[] = {
        {"two URLs",
         {{true, "http://a/"}, {true, "http://b/"}},
         {"<web_graphics_url>http://b/</web_graphics_url>"}},
        {"two addresses, then a URL",
         {{false, "host:1"}, {false, "host:2"}, {true, "http://c/"}},
         {"<web_graphics_url>http://c/</web_graphics_url>",
          "<remote_desktop_addr>host:2</remote_desktop_addr>"}},
        {"a long URL is cut",
         {{true, long_text}},
         {"<web_graphics_url>" + long_text.substr(0, 255) + "</web_graphics_url>"}},
    };
    for (const Case& c : cases) {
        RuntimeSlot slot;
        in_runtime(slot, driver_options(), [&] {
            for (const Call& call : c.calls) {
                if (call.url) {
                    zelta_web_graphics_url(call.text.c_str());
                } else {
                    zelta_remote_desktop_addr(call.text.c_str());
                }
            }
            std::vector<std::string> got;
            // No case wants more than two messages; the remaining seconds show that a text already
            // sent is not repeated.
            for (int second = 0; second < 4; second++) {
                ticks(10);
                std::string m = take(shm()->graphics_mode_reply);
                if (!m.empty()) got.push_back(m);
            }
            EXPECT_EQ(c.want, got) << c.name;
        });
    }

    // A text given while the client has not yet read the reply channel
    // replaces the one that was waiting for it.
    RuntimeSlot slot;
    in_runtime(slot, driver_options(), [] {
        shm()->graphics_mode_reply.send_msg("client has not read this");
        zelta_web_graphics_url("http://first/");
        ticks(10);
        // The step above could not send the first URL, so it is still pending and is overwritten
        // here; the client never sees it.
        zelta_web_graphics_url("http://second/");
        EXPECT_EQ("client has not read this", take(shm()->graphics_mode_reply));
        ticks(10);
        EXPECT_EQ("<web_graphics_url>http://second/</web_graphics_url>",
                  take(shm()->graphics_mode_reply));
        ticks(10);
        EXPECT_EQ("", take(shm()->graphics_mode_reply));
    });
}

// The worker sets texts as fast as it can while another thread runs the
// ticks and plays the client: every text that arrives is whole, they arrive
// in the order given, and the last one given arrives last.
TEST(TimerTick, GraphicsTextsSetWhileTheTimerThreadSendsThem) {
    RuntimeSlot slot;
    in_runtime(slot, driver_options(), [] {
        // The sender soon runs past 300 ticks, so the section stays open to the end to hold off a
        // heartbeat loss.
        zelta_begin_critical_section();  // no heartbeat is sent here
        const int n = 20000;
        std::atomic<bool> done{false};
        // Filled by the sender alone and read only after join(), so it needs no lock.
        std::vector<std::string> got;
        std::thread sender([&] {
            for (;;) {
                // Loaded before the ticks: once it is true no further text can be set, so when
                // nothing is pending at the end of this round, the last texts have been sent and
                // taken.
                bool last_round = done.load();
                ticks(10);
                std::string m = take(shm()->graphics_mode_reply);
                if (!m.empty()) got.push_back(m);
                if (last_round && !state.web_graphics_url.pending() &&
                    !state.remote_desktop_addr.pending()) {
                    break;
                }
            }
        });
        for (int i = 0; i < n; i++) {
            // The number is followed by i % 200 letters, so 203 gives "203xxx". The changing
            // length exposes a text mixed from two others, and the longest stays below the 255
            // characters at which texts are cut.
            std::string id = std::to_string(i) + std::string((size_t)(i % 200), 'x');
            zelta_web_graphics_url(("http://host/" + id).c_str());
            zelta_remote_desktop_addr(("host:" + id).c_str());
        }
        done = true;
        sender.join();

        struct Kind {
            std::string head, tail;
            // Starts below the first number, so that text 0 may arrive.
            int last = -1;
        } kinds[] = {{"<web_graphics_url>http://host/", "</web_graphics_url>"},
                     {"<remote_desktop_addr>host:", "</remote_desktop_addr>"}};
        for (const std::string& m : got) {
            bool known = false;
            for (Kind& k : kinds) {
                if (m.compare(0, k.head.size(), k.head) != 0) continue;
                known = true;
                // Requires at least one character between the tags, which also keeps the unsigned
                // length below from wrapping.
                ASSERT_GT(m.size(), k.head.size() + k.tail.size()) << m;
                ASSERT_EQ(k.tail, m.substr(m.size() - k.tail.size())) << m;
                std::string id = m.substr(k.head.size(), m.size() - k.head.size() - k.tail.size());
                // atoi() stops at the first x. Rebuilding the text from the number and comparing
                // it whole shows any torn or shortened one.
                int i = atoi(id.c_str());
                EXPECT_EQ(std::to_string(i) + std::string((size_t)(i % 200), 'x'), id) << m;
                // Gaps are allowed, since a newer text replaces a waiting one; a repeated or older
                // text is not.
                EXPECT_GT(i, k.last) << m;
                k.last = i;
            }
            EXPECT_TRUE(known) << m;
        }
        for (const Kind& k : kinds) EXPECT_EQ(n - 1, k.last) << k.head;
    });
}

TEST(TimerTick, StandaloneNeverLosesHeartbeat) {
    zt::Slot slot;  // no init data
    zt::RunResult r = zt::run_in_child(
        [] {
            ZELTA_OPTIONS o = driver_options();
            ASSERT_EQ(0, zelta_init_options_general(o));
            EXPECT_EQ(1, zelta_is_standalone());
            // With a client this would pass the loss at tick 310.
            ticks(400);
            EXPECT_EQ(0, status().heartbeat_lost);
            EXPECT_EQ(0, zelta_report_app_status(1, 1, 0.5));
            // Without a client nobody would ever collect the text, so it is dropped at once rather
            // than left pending.
            zelta_web_graphics_url("ignored");
            EXPECT_FALSE(state.web_graphics_url.pending());
        },
        slot.dir, 30);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << slot.read("stderr.txt");
}

}  // namespace
