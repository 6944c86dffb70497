// What a system that runs the tests may lack, probed at run time, for the
// cases that need it to skip with the reason. qemu-user (7.2), which runs
// the tests of the builds for other processors, lacks both.
#ifndef ZT_SYSTEM_GAPS_H
#define ZT_SYSTEM_GAPS_H

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zt {

// Child subreapers, for the cases that hand orphans to their root. Linux
// has had them since 3.4 and never refuses PR_GET_CHILD_SUBREAPER with
// EINVAL; qemu-user refuses it (and PR_SET_CHILD_SUBREAPER), and orphans go
// to init.
inline bool subreapers_work() {
    int on = 0;
    return prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 || errno != EINVAL;
}

constexpr const char* no_subreaper_reason =
    "this system has no child subreapers (PR_GET_CHILD_SUBREAPER: EINVAL): orphans go to init";

// Whether a process's first thread, once it has run a signal handler, can
// still join a thread started before: under qemu-i386 the join is refused
// with EDEADLK, which ends a program that joins a std::thread. Probed once, in a
// child process, with SIGURG (which no test uses) raised and handled.
inline bool joins_survive_signal_handlers() {
    static const bool works = [] {
        pid_t child = fork();
        if (child < 0) return true;
        if (child == 0) {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = [](int) {};
            sigemptyset(&sa.sa_mask);
            sigaction(SIGURG, &sa, nullptr);
            sigset_t urg;
            sigemptyset(&urg);
            sigaddset(&urg, SIGURG);
            pthread_sigmask(SIG_UNBLOCK, &urg, nullptr);
            pthread_t other;
            if (pthread_create(
                    &other, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) {
                _exit(0);
            }
            raise(SIGURG);
            _exit(pthread_join(other, nullptr) == EDEADLK ? 1 : 0);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return !(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    }();
    return works;
}

constexpr const char* no_join_after_handler_reason =
    "on this system a thread that has run a signal handler cannot join another "
    "(pthread_join: EDEADLK)";

}  // namespace zt

#endif
