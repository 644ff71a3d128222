// Plain UDP echo server on the loopback: the floor of the agent request benchmark. Each
// datagram goes back to its sender, padded with zeros (or cut) to --reply-bytes when
// given, so the floor moves as many bytes as the daemon's reply. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    int port = 0;
    long reply_bytes = 0;  // 0: echo as received
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--reply-bytes") == 0) reply_bytes = std::atol(argv[i + 1]);
    }
    if (reply_bytes < 0 || reply_bytes > 2500) reply_bytes = 0;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("udp_echo: bind");
        return 1;
    }
    socklen_t al = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
    std::printf("%u\n", ntohs(a.sin_port));
    std::fflush(stdout);
    unsigned char buf[2500];
    for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        std::size_t len = static_cast<std::size_t>(n);
        if (reply_bytes > 0) {
            if (len < static_cast<std::size_t>(reply_bytes))
                std::memset(buf + len, 0, static_cast<std::size_t>(reply_bytes) - len);
            len = static_cast<std::size_t>(reply_bytes);
        }
        (void)::sendto(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
}
