/*
 * Provides sockets, timed console input and file times through Winsock and Win32. A static object
 * starts Winsock during static initialisation and releases it at exit, so callers need no set-up
 * call. Sockets travel as int and are widened back to SOCKET in each call. Standard input goes
 * through a background thread: the first timed read starts it, it appends what arrives to a shared
 * buffer under a mutex, and the timed reads take their bytes from that buffer.
 */
#include "toolsys.h"

#include <io.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace toolsys {

namespace {

struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};
Winsock g_winsock;

// Console and pipe handles cannot be waited on alike: one reader thread
// blocks on standard input and hands over what it read.
struct StdinReader {
    // Guards the fields below, which the reader thread and readStdin share.
    std::mutex lock;
    std::condition_variable arrived;
    std::string pending;
    bool ended = false;
    bool started = false;

    void start() {
        started = true;
        std::thread([this] {
            char buffer[4096];
            for (;;) {
                DWORD n = 0;
                // This blocks without holding the lock, so readStdin can still time out while no
                // input comes. A failed read and one of 0 bytes both end the loop.
                if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) || n == 0) break;
                std::lock_guard<std::mutex> hold(lock);
                pending.append(buffer, n);
                arrived.notify_one();
            }
            std::lock_guard<std::mutex> hold(lock);
            ended = true;
            arrived.notify_one();
        }).detach();
    }
};
StdinReader* g_stdin = new StdinReader;  // outlives the detached reader

}  // namespace

int udpSocket() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return -1;
    // Bursts of datagrams overflow the default 64 KiB receive buffer.
    int bufferSize = 4 * 1024 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferSize), sizeof bufferSize);
    return (int)(unsigned)s;
}

int tcpSocket() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? -1 : (int)(unsigned)s;
}

// The step through unsigned prevents sign extension when a 32-bit int grows to a 64-bit SOCKET.
void closeSocket(int fd) { closesocket((SOCKET)(unsigned)fd); }

void setNonBlocking(int fd) {
    u_long on = 1;
    ioctlsocket((SOCKET)(unsigned)fd, FIONBIO, &on);
}

bool waitSocket(int fd, bool forWriting, long long timeoutMS) {
    // WSAPoll would wait without limit on a negative timeout.
    if (timeoutMS < 0) timeoutMS = 0;
    WSAPOLLFD p{};
    p.fd = (SOCKET)(unsigned)fd;
    p.events = forWriting ? POLLWRNORM : POLLRDNORM;
    return WSAPoll(&p, 1, (INT)timeoutMS) > 0;
}

long sendStream(int fd, const void* data, size_t length) {
    return (long)send((SOCKET)(unsigned)fd, static_cast<const char*>(data), (int)length, 0);
}

long recvStream(int fd, void* buffer, size_t capacity) {
    return (long)recv((SOCKET)(unsigned)fd, static_cast<char*>(buffer), (int)capacity, 0);
}

bool stdinIsInteractive() { return _isatty(_fileno(stdin)) != 0; }

namespace {

// A FILETIME (100 ns steps since 1601) in nanoseconds since 1970.
int64_t unixNS(const FILETIME& f) {
    ULARGE_INTEGER t;
    t.LowPart = f.dwLowDateTime;
    t.HighPart = f.dwHighDateTime;
    // File time 116444736000000010 is 10 steps past 1970 and gives 1000 ns. Subtracting before
    // multiplying keeps present-day times within 64 bits.
    return ((int64_t)t.QuadPart - 116444736000000000LL) * 100;
}

}  // namespace

int64_t fileClockNowNS() {
    // File times come from the system time, which this reads as they do.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return unixNS(now);
}

int fileCreatedSince(const char* path, int64_t sinceNS) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return -1;
    return unixNS(data.ftCreationTime) >= sinceNS ? 1 : 0;
}

bool stdoutIsInteractive() { return _isatty(_fileno(stdout)) != 0; }

std::string lastSocketError() {
    // Taken first, before another system call can replace the code.
    int code = WSAGetLastError();
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) text[--n] = 0;
    // Without a system text the number stands in, as in "error 10048".
    if (n == 0) snprintf(text, sizeof text, "error %d", code);
    return text;
}

long readStdin(char* buffer, size_t capacity, unsigned timeoutMS) {
    std::unique_lock<std::mutex> hold(g_stdin->lock);
    // Tested and set under the lock, so two callers cannot start two readers.
    if (!g_stdin->started) g_stdin->start();
    // The condition also covers bytes that arrived before this call and wake-ups without cause.
    g_stdin->arrived.wait_for(hold, std::chrono::milliseconds(timeoutMS),
                              [] { return !g_stdin->pending.empty() || g_stdin->ended; });
    // Buffered bytes go out before the end is reported, so the last input is not lost.
    if (g_stdin->pending.empty()) return g_stdin->ended ? -1 : 0;
    size_t n = g_stdin->pending.size() < capacity ? g_stdin->pending.size() : capacity;
    memcpy(buffer, g_stdin->pending.data(), n);
    // What did not fit in the caller's buffer stays for the next call.
    g_stdin->pending.erase(0, n);
    return (long)n;
}

void utcTime(time_t seconds, struct tm* out) { gmtime_s(out, &seconds); }

}  // namespace toolsys
