// A task program that builds a process tree of a chosen shape, for the
// process-tree tests. Every process it makes appends "pid N" to tree.pids in
// the working directory; "ready" follows once the shape is complete and all
// the CPU time the mode promises has been burnt. The processes then stay
// until they are killed (busy ones keep burning in mode "tree").
//
//   tree        three children burning CPU without end, the first with a
//               grandchild that burns too
//   double-fork a child that starts a worker and exits at once; the worker
//               burns 1 s of CPU and waits
//   setsid      a child that leaves the session (setsid), starts a worker and
//               exits; the worker burns 1 s and waits
//   self-stop   a child in a session of its own that burns 1 s; then the task
//               stops it with SIGSTOP (in its own session no orphaned-group
//               rule of the kernel will ever continue it)
//   busy-ends   after 1.5 s a child burns 1 s and exits; the task reaps it
//   odd-name    a child named "a) b (c) d" burns 1 s and starts a grandchild
//               that burns 0.5 s
//   ignore-term a child that ignores SIGTERM, noting each one in terms.txt
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

void note(const char* text) {
    int fd = open("tree.pids", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) _exit(20);
    if (write(fd, text, strlen(text)) < 0) _exit(21);
    close(fd);
}

void note_pid() {
    char line[64];
    snprintf(line, sizeof line, "pid %d\n", (int)getpid());
    note(line);
}

[[noreturn]] void wait_forever() {
    for (;;) pause();
}

[[noreturn]] void burn_forever() {
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
}

// Burns CPU until this process has used `seconds` of it.
void burn_for(double seconds) {
    volatile unsigned long x = 0;
    struct timespec ts;
    do {
        for (int i = 0; i < 100000; i++) x = x + 1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    } while (ts.tv_sec + ts.tv_nsec / 1e9 < seconds);
}

// Forks a process that notes its id and runs body; returns its id.
template <typename F>
pid_t start(F body) {
    pid_t p = fork();
    if (p < 0) _exit(22);
    if (p == 0) {
        note_pid();
        body();
        _exit(0);
    }
    return p;
}

void on_term(int) {
    int fd = open("terms.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, "T", 1) < 0) _exit(23);
        close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "tree";
    note_pid();
    if (!strcmp(mode, "tree")) {
        start([] {
            start(burn_forever);
            burn_forever();
        });
        start(burn_forever);
        start(burn_forever);
        note("ready\n");
    } else if (!strcmp(mode, "double-fork") || !strcmp(mode, "setsid")) {
        bool new_session = !strcmp(mode, "setsid");
        pid_t middle = start([new_session] {
            if (new_session && setsid() < 0) _exit(24);
            start([] {
                burn_for(1.0);
                note("ready\n");
                wait_forever();
            });
            _exit(0);  // the worker is left an orphan
        });
        waitpid(middle, nullptr, 0);
    } else if (!strcmp(mode, "self-stop")) {
        int done[2];
        if (pipe(done) != 0) return 25;
        pid_t child = start([&] {
            if (setsid() < 0) _exit(28);
            burn_for(1.0);
            if (write(done[1], "x", 1) != 1) _exit(26);
            wait_forever();
        });
        char c;
        if (read(done[0], &c, 1) != 1) return 27;
        kill(child, SIGSTOP);
        int status;
        waitpid(child, &status, WUNTRACED);
        note("ready\n");
    } else if (!strcmp(mode, "busy-ends")) {
        usleep(1500 * 1000);
        pid_t busy = start([] { burn_for(1.0); });
        waitpid(busy, nullptr, 0);
        note("ready\n");
    } else if (!strcmp(mode, "odd-name")) {
        start([] {
            prctl(PR_SET_NAME, "a) b (c) d", 0, 0, 0);
            burn_for(1.0);
            start([] {
                burn_for(0.5);
                note("ready\n");
                wait_forever();
            });
            wait_forever();
        });
    } else if (!strcmp(mode, "ignore-term")) {
        start([] {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = on_term;
            sigaction(SIGTERM, &sa, nullptr);
            note("ready\n");
            wait_forever();
        });
    } else {
        fprintf(stderr, "tree_task: unknown mode %s\n", mode);
        return 2;
    }
    wait_forever();
}
