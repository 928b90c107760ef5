// Stands in for the system log inside the test sandbox: every datagram that
// arrives at the socket is appended to a file as one line. It ends with the
// sandbox that started it, even when that one is killed at a test's timeout.
// (syslog_capture.py does the same where this program is not built; this one
// starts in a millisecond instead of a tenth of a second, once per test.)
//
//   ms_syslog_capture SOCKET FILE
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOCKET FILE\n", argv[0]);
        return 2;
    }
    const pid_t parent = getppid();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof address.sun_path) {
        std::fprintf(stderr, "socket path too long\n");
        return 2;
    }
    std::strcpy(address.sun_path, argv[1]);
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int log = open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (sock < 0 || log < 0) {
        std::perror("syslog capture");
        return 1;
    }
    // The socket file must not appear before it accepts everyone's lines.
    const mode_t old = umask(0);
    const int bound = bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old);
    if (bound != 0) {
        std::perror("syslog capture: bind");
        return 1;
    }
    timeval second{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    static char buffer[65536];
    while (getppid() == parent) {
        const ssize_t got = recv(sock, buffer, sizeof buffer, 0);
        if (got < 0)
            continue;
        std::string line(buffer, static_cast<size_t>(got));
        while (!line.empty() && (line.back() == '\0' || line.back() == '\n'))
            line.pop_back();
        line += '\n';
        if (write(log, line.data(), line.size()) < 0 && errno != EINTR)
            return 1;
    }
    return 0;
}
