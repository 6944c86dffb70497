// The floor for an idle wrapper: a bare process with the same two wake-ups
// and nothing else. SIGALRM every 0.1 s goes to the main thread, which sleeps
// a second at a time (the signal cuts each sleep short, as in the wrapper's
// poll loop); a second thread, with SIGALRM blocked and the same 32768-byte
// stack, sleeps 0.1 s per tick. Runs until killed.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

void on_alarm(int) {}

void* ticker(void*) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    for (;;) usleep(100000);
    return nullptr;
}

}  // namespace

int main() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 32768);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(&thread, &attr, ticker, nullptr) != 0) return 1;
    pthread_attr_destroy(&attr);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &sa, nullptr) != 0) return 1;
    struct itimerval period;
    period.it_value.tv_sec = 0;
    period.it_value.tv_usec = 100000;
    period.it_interval = period.it_value;
    if (setitimer(ITIMER_REAL, &period, nullptr) != 0) return 1;

    for (;;) sleep(1);
}
