#include <unistd.h>

#include "toolsys.h"

namespace toolsys {

int udpSocket() { return socket(AF_INET, SOCK_DGRAM, 0); }

void closeSocket(int fd) { close(fd); }

bool stdinIsInteractive() { return isatty(STDIN_FILENO); }

long readStdin(char* buffer, size_t capacity, unsigned timeoutMS) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(STDIN_FILENO, &set);
    timeval tv;
    tv.tv_sec = timeoutMS / 1000;
    tv.tv_usec = (suseconds_t)(timeoutMS % 1000) * 1000;
    if (select(STDIN_FILENO + 1, &set, nullptr, nullptr, &tv) <= 0) return 0;
    ssize_t n = read(STDIN_FILENO, buffer, capacity);
    return n > 0 ? (long)n : -1;
}

}  // namespace toolsys
