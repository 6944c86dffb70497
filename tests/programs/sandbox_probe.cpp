// A task program that tries one thing a sandbox may forbid and prints what
// came of it, one line: "ok", or "denied: " and the system's text. It always
// ends with status 0, so that a job goes on whatever the sandbox refused.
//   sandbox_probe read PATH          open PATH and read a byte
//   sandbox_probe write PATH         create or append to PATH
//   sandbox_probe connect PORT       TCP connection to 127.0.0.1:PORT
//   sandbox_probe signal PID         signal 0 to PID
//   sandbox_probe link FROM TO       hard link FROM as TO
//   sandbox_probe own_child          start a child and end it with SIGTERM
//   sandbox_probe tmpdir             create a file in $TMPDIR
//   sandbox_probe unix PATH          stream connection to the UNIX socket PATH
//   sandbox_probe udp PORT           a datagram to 127.0.0.1:PORT
//   sandbox_probe raw                open a raw IP socket
//   sandbox_probe read_fd N          read a byte from descriptor N
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

int outcome(bool ok) {
    if (ok) {
        printf("ok\n");
    } else {
        printf("denied: %s\n", strerror(errno));
    }
    return 0;
}

bool read_one(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char c;
    bool ok = read(fd, &c, 1) >= 0;
    close(fd);
    return ok;
}

bool write_one(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, "x\n", 2) == 2;
    close(fd);
    return ok;
}

bool connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int err = errno;
    close(s);
    errno = err;
    return ok;
}

bool connect_unix(const char* path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int err = errno;
    close(s);
    errno = err;
    return ok;
}

bool send_udp(int port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1;
    int err = errno;
    close(s);
    errno = err;
    return ok;
}

bool open_raw_socket() {
    int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0) return false;
    close(s);
    return true;
}

bool end_own_child() {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        pause();
        _exit(0);
    }
    bool ok = kill(child, SIGTERM) == 0;
    int err = errno;
    int status;
    if (!ok) kill(child, SIGKILL);
    waitpid(child, &status, 0);
    errno = err;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "read" && argc > 2) return outcome(read_one(argv[2]));
    if (what == "write" && argc > 2) return outcome(write_one(argv[2]));
    if (what == "connect" && argc > 2) return outcome(connect_to(atoi(argv[2])));
    if (what == "signal" && argc > 2) return outcome(kill(atoi(argv[2]), 0) == 0);
    if (what == "link" && argc > 3) return outcome(link(argv[2], argv[3]) == 0);
    if (what == "own_child") return outcome(end_own_child());
    if (what == "unix" && argc > 2) return outcome(connect_unix(argv[2]));
    if (what == "udp" && argc > 2) return outcome(send_udp(atoi(argv[2])));
    if (what == "raw") return outcome(open_raw_socket());
    if (what == "read_fd" && argc > 2) {
        char c;
        return outcome(read(atoi(argv[2]), &c, 1) >= 0);
    }
    if (what == "tmpdir") {
        const char* dir = getenv("TMPDIR");
        if (!dir) {
            printf("denied: no TMPDIR\n");
            return 0;
        }
        return outcome(write_one((std::string(dir) + "/probe.tmp").c_str()));
    }
    fprintf(stderr, "sandbox_probe: unknown action %s\n", what.c_str());
    return 0;
}
