#include "lib/descriptor_io.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

namespace {

void ignore_alarm(int) {}

// A pipe holds 64 KiB: a 4 MiB write is cut into short writes, and a timer
// signal without SA_RESTART interrupts some of them; every byte still arrives
// once, in order.
TEST(WriteAll, GoesOnAfterShortAndInterruptedWrites) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::string data(4 << 20, 0);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got;
    std::atomic<bool> read_to_end{false};
    std::thread reader([&] {
        char buf[8192];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) != 0) {
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        read_to_end = true;
    });
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = ignore_alarm;  // no SA_RESTART: a blocked write returns early
    sigaction(SIGALRM, &sa, &old_sa);
    struct itimerval every_ms = {{0, 1000}, {0, 1000}}, off = {};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
    bool ok = write_all(fds[1], data.data(), data.size());
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    close(fds[1]);
    while (!read_to_end) usleep(1000);
    // A thread that has ended is joined; qemu-i386 (7.2), once timer signals
    // have interrupted this thread's writes, refuses with EDEADLK.
    bool joined = true;
    try {
        reader.join();
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::resource_deadlock_would_occur) throw;
        reader.detach();
        joined = false;
    }
    close(fds[0]);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    if (!joined)
        GTEST_SKIP() << "joining the ended reader thread failed with EDEADLK: this "
                        "system (an emulator) loses track of a thread that signals "
                        "interrupted; the bytes were checked";
}

TEST(WriteAll, OtherErrorsFailWithErrno) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, &old_sa);
    errno = 0;
    EXPECT_FALSE(write_all(fds[1], "x", 1));
    EXPECT_EQ(EPIPE, errno);
    sigaction(SIGPIPE, &old_sa, nullptr);
    close(fds[1]);
    EXPECT_TRUE(write_all(-1, "", 0));  // nothing to write: no call at all
}

}  // namespace
