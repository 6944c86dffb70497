// Sockets the tests listen on, to see whether a task reached them.
#ifndef ZELTA_TESTS_SUPPORT_SOCKETS_H
#define ZELTA_TESTS_SUPPORT_SOCKETS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zt {

// A UDP socket bound on 127.0.0.1 to a port of the system's choice (0 when
// it could not be made).
struct UdpReceiver {
    int fd = -1;
    int port = 0;
    UdpReceiver() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;
    ~UdpReceiver() {
        if (fd >= 0) close(fd);
    }
    // True when a datagram is waiting.
    bool received() const {
        char buf[16];
        return fd >= 0 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
    }
};

}  // namespace zt

#endif
