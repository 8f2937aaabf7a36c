// A TCP port for a server a test starts (the daemon, a broker, Prometheus):
// one that was free a moment ago on every address and that no other test
// process on this machine was given. 0 when none could be had.
//
// Free alone is not enough: the tests run side by side, and between one
// test's probe and its server's bind the kernel may hand the same port to
// another test, whose server then answers the first test's readiness check.
// So each port is also taken under a lock named after it, held until this
// process ends (the kernel drops it then, even after a crash).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace relaisd {

namespace free_port_detail {

inline int probeFreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// True when this process now holds the port's lock. The descriptor stays
// open on purpose: closing it would give the port away. A second take in
// the same process fails too, as flock locks belong to the open file.
inline bool reservePort(int port) {
    const std::string dir = "/tmp/relaisd-test-ports-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

}  // namespace free_port_detail

inline int freePort() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = free_port_detail::probeFreePort();
        if (port == 0) return 0;
        if (free_port_detail::reservePort(port)) return port;
    }
    return 0;
}

}  // namespace relaisd
