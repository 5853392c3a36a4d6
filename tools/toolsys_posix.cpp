/*
 * Thin wrappers over POSIX calls that give the callers plain integer descriptors, waits with a
 * time limit and timed reads of standard input. No state is kept here, so nothing has to be set up
 * first. The two file clock functions work as a pair: a reading from one is the threshold the
 * other compares a file's birth time with.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "toolsys.h"

namespace toolsys {

int udpSocket() { return socket(AF_INET, SOCK_DGRAM, 0); }

int tcpSocket() { return socket(AF_INET, SOCK_STREAM, 0); }

void closeSocket(int fd) { close(fd); }

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

bool waitSocket(int fd, bool forWriting, long long timeoutMS) {
    // poll takes a negative timeout as no limit, so a deadline already passed has to become 0.
    if (timeoutMS < 0) timeoutMS = 0;
    pollfd p{fd, (short)(forWriting ? POLLOUT : POLLIN), 0};
    // An error or hang-up also makes this true.
    return poll(&p, 1, (int)timeoutMS) > 0;
}

long sendStream(int fd, const void* data, size_t length) { return (long)send(fd, data, length, MSG_NOSIGNAL); }

long recvStream(int fd, void* buffer, size_t capacity) { return (long)recv(fd, buffer, capacity, 0); }

bool stdinIsInteractive() { return isatty(STDIN_FILENO); }

bool stdoutIsInteractive() { return isatty(STDOUT_FILENO); }

// errno keeps just the latest failure, so call this before another library call can overwrite it.
std::string lastSocketError() { return strerror(errno); }

long readStdin(char* buffer, size_t capacity, unsigned timeoutMS) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(STDIN_FILENO, &set);
    timeval tv;
    tv.tv_sec = timeoutMS / 1000;
    tv.tv_usec = (suseconds_t)(timeoutMS % 1000) * 1000;
    // A wait cut short by a signal also counts as nothing having come.
    if (select(STDIN_FILENO + 1, &set, nullptr, nullptr, &tv) <= 0) return 0;
    ssize_t n = read(STDIN_FILENO, buffer, capacity);
    // End of input and a failed read both give -1.
    return n > 0 ? (long)n : -1;
}

void utcTime(time_t seconds, struct tm* out) { gmtime_r(&seconds, out); }

int64_t fileClockNowNS() {
    // File systems stamp times from the coarse real-time clock.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

int fileCreatedSince(const char* path, int64_t sinceNS) {
    struct statx st;
    if (statx(AT_FDCWD, path, 0, STATX_BTIME, &st) != 0) return -1;
    if (!(st.stx_mask & STATX_BTIME)) return 0;  // the file system keeps no birth time
    return (int64_t)st.stx_btime.tv_sec * 1000000000 + st.stx_btime.tv_nsec >= sinceNS ? 1 : 0;
}

}  // namespace toolsys
