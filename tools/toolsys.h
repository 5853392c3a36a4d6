// What the command needs of the system beyond the C++ library: BSD-style
// sockets (Winsock on Windows) and standard input read with a timeout.
// Implemented per platform: toolsys_posix.cpp, toolsys_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#endif

namespace toolsys {

// Opens an IPv4 UDP socket; -1 on failure.
int udpSocket();
// Opens an IPv4 TCP socket; -1 on failure.
int tcpSocket();
void closeSocket(int fd);
void setNonBlocking(int fd);
// Waits up to timeoutMS for the socket to become readable (or writable);
// true when it did.
bool waitSocket(int fd, bool forWriting, long long timeoutMS);
// Sends on a stream socket without raising a signal on a broken connection:
// bytes sent, or -1.
long sendStream(int fd, const void* data, size_t length);
long recvStream(int fd, void* buffer, size_t capacity);

// True when standard input (standard output) is a terminal.
bool stdinIsInteractive();
bool stdoutIsInteractive();
// The system's text for the last failed socket call ("Address already in use").
std::string lastSocketError();
// What standard input brings within timeoutMS: the bytes read, 0 when
// nothing came, -1 at its end.
long readStdin(char* buffer, size_t capacity, unsigned timeoutMS);

// Now on the clock that stamps files' creation times (nanoseconds since
// 1970): coarser than the system clock and up to a tick behind it, so a
// file created after this reading is never stamped before it.
int64_t fileClockNowNS();

// Whether the file at path was created at or after sinceNS (a
// fileClockNowNS reading): 1 yes, 0 no (or it cannot tell), -1 there is no
// such file.
int fileCreatedSince(const char* path, int64_t sinceNS);

// The calendar time of seconds since 1970 in UTC.
void utcTime(time_t seconds, struct tm* out);

}  // namespace toolsys
