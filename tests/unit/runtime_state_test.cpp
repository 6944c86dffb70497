// The runtime's state record: its reset, and the forkless way of testing the
// runtime that the reset allows (a block in memory, single ticks, a reset).
#include "runtime/runtime_state.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/timer_thread.h"
#include "runtime/zelta_api.h"
#include "runtime_slot.h"

using zelta_runtime::state;

namespace {

void callback() {}

// The runtime attached to a zeroed block in this process's memory, with the
// wrapper's options; reset again when the test ends.
struct InMemoryRuntime : ::testing::Test {
    SHM_BLOCK* block = nullptr;

    void SetUp() override {
        state.reset();
        block = new SHM_BLOCK;
        memset(static_cast<void*>(block), 0, sizeof *block);
        state.app_client_shm = new APP_CLIENT_SHM;
        state.app_client_shm->shm = block;
        state.options = zt::driver_options();
    }
    void TearDown() override {
        state.reset();
        delete block;
    }
};

TEST_F(InMemoryRuntime, ResetGivesBackTheConstructedState) {
    zelta_fraction_done(0.5);
    zelta_begin_critical_section();
    zelta_set_min_checkpoint_period(50);
    zelta_need_network();
    zelta_network_usage(1, 2);
    zelta_register_timer_callback(callback);
    zelta_web_graphics_url("http://example.org/");
    state.zelta_status.suspended = 1;
    state.interrupt_count = 7;
    state.upload_file_status = new UPLOAD_FILE_STATUS("out.dat", 0);
    state.ga_win.pid = 12345;
    state.g_sleep = true;

    state.reset();

    EXPECT_EQ(0, state.options.is_main_program);
    EXPECT_EQ(nullptr, state.app_client_shm);
    EXPECT_FALSE(state.standalone);
    EXPECT_EQ(-1, state.file_lock.fd);
    EXPECT_EQ(0, state.zelta_status.suspended.load());
    EXPECT_EQ(0, state.interrupt_count.load());
    EXPECT_EQ(nullptr, state.upload_file_status.load());
    EXPECT_EQ(0, state.ga_win.pid.load());
    EXPECT_FALSE(state.ga_win.fullscreen);
    EXPECT_TRUE(state.ga_full.fullscreen);
    EXPECT_EQ(0, state.in_critical_section.load());
    EXPECT_EQ(-1.0, state.fraction_done.load());
    EXPECT_EQ(0, state.app_min_checkpoint_period.load());
    EXPECT_FALSE(state.want_network);
    EXPECT_FALSE(state.have_network);
    EXPECT_EQ(0.0, state.bytes_received.load());
    EXPECT_EQ(nullptr, state.timer_callback.load());
    EXPECT_FALSE(state.web_graphics_url.pending());
    EXPECT_TRUE(state.have_trickle_down);
    EXPECT_FALSE(state.g_sleep);
}

// A suspend and a resume go through single ticks and the status record, with
// no child process and no file.
TEST_F(InMemoryRuntime, ControlRequestsReachTheStatusTickByTick) {
    ZELTA_STATUS s;
    ASSERT_TRUE(block->control_request.send_msg("<suspend/>"));
    zelta_runtime::timer_tick();
    zelta_get_status(&s);
    EXPECT_EQ(1, s.suspended);
    ASSERT_TRUE(block->control_request.send_msg("<resume/>"));
    zelta_runtime::timer_tick();
    zelta_get_status(&s);
    EXPECT_EQ(0, s.suspended);
    EXPECT_EQ(2, state.interrupt_count.load());
    EXPECT_EQ(1, state.running_interrupt_count.load());  // the suspended tick is not counted
}

}  // namespace
