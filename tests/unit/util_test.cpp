/*
 * Checks the time, sleep and number helpers, then how the runtime and the wrapper read and write
 * numbers under a foreign locale. The sleep tests measure real elapsed time with
 * monotonic_seconds(), so their bounds leave room for scheduling delays. The locale test runs in a
 * forked child inside a temporary slot: it first reads seeded files and in-memory XML, then writes
 * a checkpoint and a status message and compares the exact text.
 */
#include "lib/util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

#include "child.h"
#include "comma_locale.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "runtime/app_ipc.h"
#include "runtime/init_data.h"
#include "slot.h"
#include "wrapper/job.h"

namespace {

TEST(Dtime, FollowsTheWallClock) {
    double a = dtime();
    // time() drops the fraction of the second, so dtime() may rightly be almost one second ahead
    // of it.
    EXPECT_NEAR(static_cast<double>(time(nullptr)), a, 2.0);
    usleep(20000);
    EXPECT_GT(dtime() - a, 0.015);
}

struct SleepCase {
    double seconds;
    double at_least, at_most;
};

TEST(ZeltaSleep, SleepsAboutTheTimeAsked) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SleepCase cases[] = {
        {0, 0, 0.05},     {-3, 0, 0.05},  // not a sleep at all
        {nan, 0, 0.05},   {0.25, 0.23, 0.4},
        {1.0, 0.98, 1.2}, {1.3, 1.27, 1.5},  // whole seconds, then the rest
    };
    for (const SleepCase& c : cases) {
        double start = monotonic_seconds();
        zelta_sleep(c.seconds);
        double took = monotonic_seconds() - start;
        EXPECT_GE(took, c.at_least) << c.seconds;
        EXPECT_LE(took, c.at_most) << c.seconds;
    }
}

// Does nothing, but has to exist: an ignored signal would not interrupt a sleep, and the default
// action of SIGALRM ends the process.
void on_alarm(int) {}

TEST(ZeltaSleep, ResumesAfterSignals) {
    // A signal every 50 ms cuts each sleep() and usleep() short.
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;  // no SA_RESTART
    struct sigaction old;
    sigaction(SIGALRM, &sa, &old);
    // First after 50 ms, then every 50 ms: about 24 signals during the 1.2 seconds. A sleep that
    // did not resume would end at the first one, and one that started over each time would miss
    // the upper bound.
    struct itimerval every = {{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    double start = monotonic_seconds();
    zelta_sleep(1.2);
    double took = monotonic_seconds() - start;
    struct itimerval off = {};
    // The timer stops before the old handler returns, since a late SIGALRM could otherwise kill
    // the test process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(took, 1.17);
    EXPECT_LE(took, 1.4);
}

TEST(ZeltaIsFinite, RejectsInfinitiesAndNaN) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(zelta_is_finite(0.0));
    EXPECT_TRUE(zelta_is_finite(-1e308));
    EXPECT_TRUE(zelta_is_finite(std::numeric_limits<double>::denorm_min()));
    EXPECT_FALSE(zelta_is_finite(inf));
    EXPECT_FALSE(zelta_is_finite(-inf));
    EXPECT_FALSE(zelta_is_finite(std::nan("")));
}

// Every reader and writer of numbers in the system's files and messages,
// while the process's LC_NUMERIC has a decimal comma (as an application that
// links the runtime may choose): all of them keep to the point.
TEST(CLocale, FilesAndMessagesKeepTheDecimalPointUnderACommaLocale) {
    std::string why;
    std::string name = zt::comma_locale(why);
    if (name.empty()) GTEST_SKIP() << why;
    zt::Slot slot;
    slot.write("wrapper_checkpoint.txt", "3 12.5\n");
    slot.write("progress", "0.1\n0.25\n");
    // The locale belongs to the whole process, so it is changed in a child and the other tests
    // keep theirs.
    zt::RunResult r = zt::run_in_child(
        [&] {
            ASSERT_TRUE(setlocale(LC_NUMERIC, name.c_str()));
            // Under a decimal comma strtod() stops at the point and gives 1. Without this check
            // the test could pass with a locale that changes nothing.
            ASSERT_EQ(1.0, strtod("1.5", nullptr)) << "the locale does not read a comma";

            auto xml_double = [](const std::string& text, double& x) {
                FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
                MIOFILE mf;
                mf.init_file(f);
                XML_PARSER xp(&mf);
                // parse_double() works on the tag read last, so the opening tag has to be fetched
                // first.
                xp.get_tag();
                bool ok = xp.parse_double("x", x);
                fclose(f);
                return ok;
            };
            double x = -1, refused = -1;
            EXPECT_TRUE(xml_double("<x>1.5</x>", x));
            // A comma is refused outright, not read as 1 with the rest dropped.
            EXPECT_FALSE(xml_double("<x>1,5</x>", refused));

            std::string init =
                "<app_init_data><wu_cpu_time>12.5</wu_cpu_time>"
                "<global_preferences><idle_time_to_run>2.5</idle_time_to_run>"
                "</global_preferences></app_init_data>";
            FILE* f = fmemopen(const_cast<char*>(init.data()), init.size(), "r");
            APP_INIT_DATA ai;
            EXPECT_EQ(0, parse_init_data_file(f, ai));
            fclose(f);

            int ntasks = -1;
            double cpu = -1;
            EXPECT_EQ(0, read_checkpoint(ntasks, cpu));
            TASK task;
            task.fraction_done_filename = "progress";

            struct Read {
                const char* what;
                double got, want;
            } reads[] = {
                {"strtod_c", strtod_c("1.5", nullptr), 1.5},
                {"parse_double", x, 1.5},
                {"init data wu_cpu_time", ai.wu_cpu_time, 12.5},
                {"global preferences", ai.global_prefs.idle_time_to_run, 2.5},
                {"checkpoint tasks", (double)ntasks, 3},
                {"checkpoint CPU time", cpu, 12.5},
                {"fraction-done file", task.fraction_done(), 0.25},
            };
            for (const Read& c : reads) EXPECT_EQ(c.want, c.got) << c.what;

            // Comes after the reads above because it replaces the seeded "3 12.5".
            write_checkpoint(4, 7.25);
            char status[1024];
            // The three trailing zeros add no lines to the message, so the expected text has just
            // three tags.
            format_app_status_msg(status, sizeof status, 1.5, 0.5, 0.25, 0, 0, 0);
            struct Written {
                const char* what;
                std::string text, want;
            } writes[] = {
                {"checkpoint file", zt::read_file("wrapper_checkpoint.txt"), "4 7.250000\n"},
                {"status message", status,
                 "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
                 "<checkpoint_cpu_time>5.000000e-01</checkpoint_cpu_time>\n"
                 "<fraction_done>2.500000e-01</fraction_done>\n"},
            };
            for (const Written& c : writes) EXPECT_EQ(c.want, c.text) << c.what;
        },
        slot.dir, 30);
    EXPECT_TRUE(r.exited && r.exit_code == 0);
}

}  // namespace
