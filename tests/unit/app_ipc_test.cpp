/*
 * Pins down the shared-memory messaging between client and application: single-message channels,
 * the block that holds eight of them, the two ways of attaching it, and the text of the messages.
 * A channel is one flag byte followed by text. A send fills an empty channel and sets the flag,
 * and a receive copies the text out and clears it, so the flag alone decides whose turn it is. The
 * attach tests then look at the same bytes from a second side, the file or another attachment, to
 * prove that memory is really shared.
 */
#include "runtime/app_ipc.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "lib/error_numbers.h"
#include "slot.h"

namespace {

// Starts out empty: a zero first byte means that no message waits. Without the memset a channel on
// the stack could begin with a stray flag and refuse its first send.
struct Channel : MSG_CHANNEL {
    Channel() { memset(buf, 0, sizeof(buf)); }
};

TEST(MsgChannel, FullChannelRefusesAndKeepsWaitingMessage) {
    Channel c;
    char out[MSG_CHANNEL_SIZE];
    EXPECT_TRUE(c.send_msg("<suspend/>"));
    EXPECT_FALSE(c.send_msg("<resume/>"));
    ASSERT_TRUE(c.get_msg(out));
    EXPECT_STREQ("<suspend/>", out);
    // Receiving clears the flag byte, which is what lets the next send_msg succeed.
    EXPECT_EQ(0, c.buf[0]);

    // A receive from an empty channel must return false and leave the caller's buffer as it was.
    strcpy(out, "untouched");
    EXPECT_FALSE(c.get_msg(out));
    EXPECT_STREQ("untouched", out);
}

TEST(MsgChannel, OverwriteReplacesWaitingMessage) {
    Channel c;
    char out[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(c.send_msg("old"));
    c.send_msg_overwrite("new");
    ASSERT_TRUE(c.get_msg(out));
    EXPECT_STREQ("new", out);
}

// The channel's 1024 bytes hold the flag, 1022 characters and the terminating zero. The longer
// text is still accepted and loses its tail, so a true result does not mean that all of it was
// sent.
TEST(MsgChannel, LongMessageIsCutTo1022Characters) {
    Channel c;
    std::string big(2000, 'x');
    char out[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(c.send_msg(big.c_str()));
    ASSERT_TRUE(c.get_msg(out));
    EXPECT_EQ(big.substr(0, 1022), std::string(out));
}

TEST(MsgChannel, UnterminatedTextFromClientIsCutNotOverread) {
    Channel c;
    // Every byte after the flag is 'y', so no terminator exists anywhere in the channel. The
    // receiver has to stop by size and add its own; the 'z' filling of the oversized output would
    // show up in the string if it did not.
    memset(c.buf, 'y', sizeof(c.buf));
    c.buf[0] = 1;
    char out[MSG_CHANNEL_SIZE + 16];
    memset(out, 'z', sizeof(out));
    ASSERT_TRUE(c.get_msg(out));
    EXPECT_EQ(std::string(1022, 'y'), std::string(out));
}

// The simulator and the client rely on these byte offsets.
TEST(ShmBlock, ChannelsAtFixedOffsets) {
    static SHM_BLOCK b;
    const char* base = (const char*)&b;
    struct {
        MSG_CHANNEL* ch;
        long offset;
    } table[] = {
        {&b.control_request, 0},        {&b.control_reply, 1024}, {&b.graphics_mode_request, 2048},
        {&b.graphics_mode_reply, 3072}, {&b.heartbeat, 4096},     {&b.app_status, 5120},
        {&b.trickle_up, 6144},          {&b.trickle_down, 7168},
    };
    for (auto& t : table) EXPECT_EQ(t.offset, (const char*)t.ch - base);
    // Eight channels of 1024 bytes and nothing else, neither padding nor a further field. The
    // attach tests below use this same size.
    EXPECT_EQ(8192u, sizeof(b));
}

TEST(ShmBlock, ResetClearsAllBytes) {
    static SHM_BLOCK b;
    // A nonzero pattern, so that any byte reset_msgs misses fails the loop below, which prints its
    // offset.
    memset(&b, 0x55, sizeof(b));
    APP_CLIENT_SHM shm;
    shm.shm = &b;
    shm.reset_msgs();
    const char* p = (const char*)&b;
    for (size_t i = 0; i < sizeof(b); i++) ASSERT_EQ(0, p[i]) << i;
}

TEST(GraphicsMsg, DecodeTakesHighestModeAndElements) {
    struct {
        const char* text;
        int mode;
    } table[] = {
        {"<mode_window/><mode_fullscreen/>", MODE_FULLSCREEN},
        {"<mode_fullscreen/><mode_window/>", MODE_FULLSCREEN},
        {"<reread_prefs/>", MODE_REREAD_PREFS},
        {"<mode_hide_graphics/>", MODE_HIDE_GRAPHICS},
        {"<mode_quit/>", MODE_QUIT},
        {"nothing known", MODE_UNSUPPORTED},
    };
    APP_CLIENT_SHM shm;
    for (auto& t : table) {
        GRAPHICS_MSG m;
        // A marker value: decoding has to set the mode each time, even when the text holds no
        // known element.
        m.mode = 99;
        shm.decode_graphics_msg(t.text, m);
        EXPECT_EQ(t.mode, m.mode) << t.text;
    }

    // One message is decoded into twice, to show that the second call changes only the fields its
    // text names. The spaces around ws0 are stripped.
    GRAPHICS_MSG m;
    shm.decode_graphics_msg(
        "<mode_window/><window_station> ws0 </window_station>"
        "<desktop>d1</desktop><display>:0</display>",
        m);
    EXPECT_STREQ("ws0", m.window_station);
    EXPECT_STREQ("d1", m.desktop);
    EXPECT_STREQ(":0", m.display);
    shm.decode_graphics_msg("<mode_window/><desktop>d2</desktop>", m);
    EXPECT_STREQ("ws0", m.window_station);  // absent element keeps its value
    EXPECT_STREQ("d2", m.desktop);
}

// A file has to hold the whole block, 8192 bytes, because touching a mapped page that lies wholly
// beyond the end of its file raises SIGBUS. One byte less is refused, while a longer file is
// accepted.
TEST(AttachShmemMmap, RefusesMissingEmptyAndShortFiles) {
    zt::TempDir dir;
    struct {
        const char* name;
        long size;  // -1: no file
        int result;
    } table[] = {
        {"missing", -1, ERR_SHMEM}, {"empty", 0, ERR_SHMEM}, {"short", 8191, ERR_SHMEM},
        {"exact", 8192, 0},         {"longer", 12000, 0},
    };
    for (auto& t : table) {
        std::string path = dir.path(t.name);
        if (t.size >= 0) {
            zt::write_file(path, "");
            ASSERT_EQ(0, truncate(path.c_str(), t.size));
        }
        // Starts non-null, so the check below proves that a failed attach resets the pointer to
        // null.
        void* p = (void*)1;
        EXPECT_EQ(t.result, attach_shmem_mmap(path.c_str(), &p)) << t.name;
        EXPECT_EQ(t.result == 0, p != nullptr) << t.name;
    }
}

TEST(AttachShmemMmap, MappingIsSharedWithTheFile) {
    zt::TempDir dir;
    std::string path = dir.path(MMAPPED_FILE_NAME);
    zt::write_file(path, std::string(8192, '\0'));
    void* p = nullptr;
    ASSERT_EQ(0, attach_shmem_mmap(path.c_str(), &p));
    SHM_BLOCK* b = (SHM_BLOCK*)p;
    ASSERT_TRUE(b->app_status.send_msg("<x/>"));
    msync(p, 8192, MS_SYNC);
    std::string bytes = zt::read_file(path);
    ASSERT_EQ(8192u, bytes.size());
    // app_status is the sixth channel, so it starts at 5 x 1024 = 5120, with its flag there and
    // its text from 5121. A private mapping would have left the file all zero.
    EXPECT_EQ(1, bytes[5120]);
    EXPECT_EQ("<x/>", std::string(bytes.c_str() + 5121));
    munmap(p, 8192);
}

// A key that no other test process uses at the same moment.
static int fresh_key() { return (int)(0x5a000000 | (getpid() & 0xffffff)); }

TEST(AttachShmem, SystemVSegment) {
    void* p = (void*)1;
    // No segment has this key yet, and attaching must report that instead of creating one.
    EXPECT_EQ(ERR_SHMEM, attach_shmem(fresh_key(), &p));

    int id = shmget(fresh_key(), 8192, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    ASSERT_EQ(0, attach_shmem(fresh_key(), &p));
    ((SHM_BLOCK*)p)->heartbeat.send_msg("<heartbeat/>");
    void* q = shmat(id, nullptr, 0);
    // The flag of heartbeat, seen through a second attachment made from the segment's id.
    EXPECT_EQ(1, ((char*)q)[4096]);
    shmdt(q);
    shmdt(p);
    // System V segments outlive their process, so each is removed explicitly. The IPC_EXCL
    // creation below also needs the key to be free again.
    shmctl(id, IPC_RMID, nullptr);

    // A segment too small for the block would fault on first use.
    id = shmget(fresh_key(), 100, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    EXPECT_EQ(ERR_SHMEM, attach_shmem(fresh_key(), &p));
    shmctl(id, IPC_RMID, nullptr);
}

// The CPU times and the fraction are written even when zero; the process id and the byte counts
// appear only when nonzero.
TEST(StatusMsg, ApplicationForm) {
    char buf[MSG_CHANNEL_SIZE];
    format_app_status_msg(buf, sizeof(buf), 12.5, 10, 0.25, 0, 0, 0);
    EXPECT_STREQ(
        "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
        "<fraction_done>2.500000e-01</fraction_done>\n",
        buf);
    format_app_status_msg(buf, sizeof(buf), 1, 0, 0, 4321, 1.5, 2);
    EXPECT_STREQ(
        "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
        "<fraction_done>0.000000e+00</fraction_done>\n"
        "<other_pid>4321</other_pid>\n"
        "<bytes_sent>1.500000</bytes_sent>\n"
        "<bytes_received>2.000000</bytes_received>\n",
        buf);
}

// Here the fraction is optional as well, and -1 leaves it out. In the second call the zero bytes
// sent are omitted although the bytes received are written.
TEST(StatusMsg, TimerForm) {
    char buf[MSG_CHANNEL_SIZE];
    format_timer_status_msg(buf, sizeof(buf), 3, 2, false, -1, 0, 0);
    EXPECT_STREQ(
        "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n",
        buf);
    format_timer_status_msg(buf, sizeof(buf), 3, 2, true, 0.5, 0, 7);
    EXPECT_STREQ(
        "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
        "<want_network>1</want_network>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n"
        "<bytes_received>7.000000</bytes_received>\n",
        buf);
}

TEST(StatusMsg, HugeNumbersStayInsideSmallBuffer) {
    char buf[64];
    memset(buf, 'q', sizeof(buf));
    // The size passed is 40, less than the real 64, so a write past the limit would hit the 'q' at
    // index 40. The result is the length actually stored, 39 plus the terminator, not the length
    // the full text would need.
    int n = format_app_status_msg(buf, 40, 1e300, 1e300, 1, 1, 1e300, 1e300);
    EXPECT_EQ(39, n);
    EXPECT_EQ(39u, strlen(buf));
    EXPECT_EQ('q', buf[40]);
}

// One thread sends, the other receives, through the flag byte only; every
// message arrives once, in order, intact.
TEST(MsgChannel, HandsMessagesBetweenThreads) {
    // Static, so that the lambda can use it without a capture.
    static Channel c;
    const int n = 2000;
    std::thread sender([] {
        char msg[64];
        for (int i = 0; i < n; i++) {
            snprintf(msg, sizeof(msg), "<n>%d</n>", i);
            while (!c.send_msg(msg)) std::this_thread::yield();
        }
    });
    char out[MSG_CHANNEL_SIZE], want[64];
    for (int i = 0; i < n; i++) {
        while (!c.get_msg(out)) std::this_thread::yield();
        snprintf(want, sizeof(want), "<n>%d</n>", i);
        ASSERT_STREQ(want, out);
    }
    sender.join();
}

}  // namespace
