// A multi-process task: task_tree [CHILDREN]
// Forks CHILDREN children (default 2), each of which forks one grandchild.
// Every process appends its pid to "tree.pids"; the first one also writes its
// parent's pid (the wrapper's) to "wrapper.pid". Then all of them wait for
// signals, forever.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

void append_pid(const char* file, int pid) {
    char line[32];
    int n = snprintf(line, sizeof line, "%d\n", pid);
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line, (size_t)n);
    (void)w;
    close(fd);
}

[[noreturn]] void wait_forever() {
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    int children = argc > 1 ? atoi(argv[1]) : 2;
    int wrapper = (int)getppid();
    int fd = open("wrapper.pid.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dprintf(fd, "%d\n", wrapper);
        close(fd);
        rename("wrapper.pid.tmp", "wrapper.pid");
    }
    for (int i = 0; i < children; i++) {
        if (fork() == 0) {
            if (fork() == 0) {
                append_pid("tree.pids", (int)getpid());
                wait_forever();
            }
            append_pid("tree.pids", (int)getpid());
            wait_forever();
        }
    }
    append_pid("tree.pids", (int)getpid());
    wait_forever();
}
