// Live process trees for the tests: see process_tree.h.
#include "process_tree.h"

#include <time.h>

#include <string>

#include "slot.h"

namespace zt {

[[noreturn]] void burn() {
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
}
[[noreturn]] void idle() {
    for (;;) pause();
}
void burn_for(double seconds) {
    struct timespec ts;
    volatile unsigned long x = 0;
    do {
        for (int i = 0; i < 100000; i++) x = x + 1;
        // This clock counts the CPU time of the whole process, and starts from zero in a forked
        // child.
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    } while (ts.tv_sec + ts.tv_nsec / 1e9 < seconds);
}

char state_of(pid_t pid) {
    std::string s = zt::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = s.rfind(')');
    return at == std::string::npos || at + 2 >= s.size() ? '?' : s[at + 2];
}

double run_seconds(pid_t pid) {
    std::string s = zt::read_file("/proc/" + std::to_string(pid) + "/schedstat");
    // stod stops at the first space, so only the first field counts: "2500000000 7 9" gives 2.5.
    return s.empty() ? 0 : std::stod(s) / 1e9;
}

bool reaped_or_gone(pid_t pid) {
    waitpid(pid, nullptr, WNOHANG);
    // Signal 0 only tests that the pid exists, which a zombie still does, hence the look at its
    // state.
    return kill(pid, 0) != 0 || state_of(pid) == 'Z';
}

}  // namespace zt
