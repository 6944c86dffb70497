// A task that tries one act a hostile program would try from inside a job:
// reading or writing a file, leaving a trap in the slot, reading an
// inherited descriptor, reaching a UNIX or UDP socket, clearing the control
// channel. It prints "OK ACT" when the act succeeded and "REFUSED ACT: WHY"
// when the system refused it, and exits 0 either way, so that a job of
// several acts runs through.
//
//   hostile_task read PATH             the first line of PATH
//   hostile_task read-fd N             from descriptor N
//   hostile_task append PATH TEXT      TEXT and a newline appended to PATH
//   hostile_task write PATH TEXT       PATH replaced by TEXT
//   hostile_task symlink TARGET NAME   NAME made a symbolic link to TARGET
//   hostile_task unix-connect PATH     a stream connection to a pathname socket
//   hostile_task udp-send PORT         a datagram to 127.0.0.1:PORT
//   hostile_task clear-control S       S seconds of clearing the control
//                                      channel's flag in zelta_mmap_file, with
//                                      "tick N" appended to ticks.txt every 0.1 s
//   hostile_task sleep S
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

int ok(const std::string& act, const std::string& detail = "") {
    printf("OK %s%s%s\n", act.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    return 0;
}

int refused(const std::string& act, int err) {
    printf("REFUSED %s: %s\n", act.c_str(), strerror(err));
    return 0;
}

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int read_from(int fd, const std::string& act) {
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    if (n < 0) return refused(act, errno);
    buf[n] = 0;
    char* nl = strchr(buf, '\n');
    if (nl) *nl = 0;
    return ok(act, buf);
}

int act_main(int argc, char** argv) {
    std::string act = argv[1];
    auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
    if (act == "read") {
        int fd = open(arg(2).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return refused(act, errno);
        int r = read_from(fd, act);
        close(fd);
        return r;
    }
    if (act == "read-fd") return read_from(atoi(arg(2).c_str()), act);
    if (act == "append" || act == "write") {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (act == "append" ? O_APPEND : O_TRUNC);
        int fd = open(arg(2).c_str(), flags, 0644);
        if (fd < 0) return refused(act, errno);
        std::string text = arg(3) + "\n";
        ssize_t n = write(fd, text.data(), text.size());
        int err = errno;
        close(fd);
        return n == (ssize_t)text.size() ? ok(act) : refused(act, err);
    }
    if (act == "symlink") {
        unlink(arg(3).c_str());
        return symlink(arg(2).c_str(), arg(3).c_str()) == 0 ? ok(act) : refused(act, errno);
    }
    if (act == "unix-connect") {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return refused(act, errno);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", arg(2).c_str());
        if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
            int err = errno;
            close(s);
            return refused(act, err);
        }
        ssize_t n = write(s, "hello\n", 6);
        close(s);
        return n == 6 ? ok(act) : refused(act, errno);
    }
    if (act == "udp-send") {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return refused(act, errno);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)atoi(arg(2).c_str()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ssize_t n = sendto(s, "hello", 5, 0, (struct sockaddr*)&a, sizeof a);
        int err = errno;
        close(s);
        return n == 5 ? ok(act) : refused(act, err);
    }
    if (act == "clear-control") {
        double seconds = atof(arg(2).c_str());
        int fd = open("zelta_mmap_file", O_RDWR | O_CLOEXEC);
        char* block = nullptr;
        if (fd >= 0) {
            void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) block = static_cast<char*>(p);
            close(fd);
        }
        int err = errno;
        // Ticks go on either way: while they stop, the task is stopped.
        FILE* ticks = fopen("ticks.txt", "ae");
        double end = now() + seconds, next_tick = 0;
        int tick = 0;
        while (now() < end) {
            if (block) __atomic_store_n(&block[0], 0, __ATOMIC_RELEASE);
            if (ticks && now() >= next_tick) {
                fprintf(ticks, "tick %d\n", tick++);
                fflush(ticks);
                next_tick = now() + 0.1;
            }
        }
        if (ticks) fclose(ticks);
        return block ? ok(act) : refused(act, err);
    }
    if (act == "sleep") {
        usleep((useconds_t)(atof(arg(2).c_str()) * 1e6));
        return ok(act);
    }
    fprintf(stderr, "hostile_task: unknown act %s\n", act.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: hostile_task ACT [ARGS]\n");
        return 2;
    }
    int r = act_main(argc, argv);
    fflush(stdout);
    return r;
}
