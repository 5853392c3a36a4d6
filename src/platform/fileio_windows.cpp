#include "platform/fileio.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Converts in two passes, the first one measuring. The count includes the terminator: "a.txt"
// gives 6, and the string is cut back to 5 afterwards. Invalid UTF-8 gives false instead of
// replacement characters, so a damaged path cannot name some other file.
bool widen(const char* utf8, std::wstring* wide) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return false;
    wide->resize((size_t)n);
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, &(*wide)[0], n);
    wide->resize((size_t)n - 1);
    return true;
}

int errnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}

}  // namespace

FILE* fileOpen(const char* utf8Path, const char* mode) {
    std::wstring path;
    if (!utf8Path || !mode || !widen(utf8Path, &path)) {
        errno = EINVAL;
        return nullptr;
    }
    // The C runtime's modes, mapped onto CreateFileW so that the file can be
    // shared for deletion and renaming while it is open.
    bool plus = strchr(mode, '+') != nullptr;
    bool exclusive = strchr(mode, 'x') != nullptr;
    // The C runtime's own fdopen does not take 'x': the handle decides.
    char crtMode[8];
    size_t n = 0;
    // Copies at most 7 characters, leaving room for the terminator; "wbx" becomes "wb".
    for (const char* m = mode; *m && n + 1 < sizeof crtMode; m++)
        if (*m != 'x') crtMode[n++] = *m;
    crtMode[n] = 0;
    DWORD access = 0, disposition = 0;
    int flags = _O_BINARY;
    switch (mode[0]) {
        case 'r':
            access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
            disposition = OPEN_EXISTING;
            flags |= plus ? _O_RDWR : _O_RDONLY;
            break;
        case 'w':
            access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
            disposition = exclusive ? CREATE_NEW : CREATE_ALWAYS;
            flags |= plus ? _O_RDWR : _O_WRONLY;
            break;
        case 'a':
            access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
            disposition = OPEN_ALWAYS;
            flags |= (plus ? _O_RDWR : _O_WRONLY) | _O_APPEND;
            break;
        default: errno = EINVAL; return nullptr;
    }
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errnoOf(GetLastError());
        return nullptr;
    }
    // On success the descriptor owns the handle, and closing the descriptor closes both. On
    // failure the handle is still ours and is closed here.
    int fd = _open_osfhandle((intptr_t)h, flags);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    FILE* file = _fdopen(fd, crtMode);
    if (!file) _close(fd);  // closes the handle as well
    return file;
}

FILE* fileOpenForUpdate(const char* utf8Path) {
    std::wstring path;
    if (!utf8Path || !widen(utf8Path, &path)) {
        errno = EINVAL;
        return nullptr;
    }
    // A reparse point (symbolic link, junction) is opened itself, never
    // what it names, and then refused.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errnoOf(GetLastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(h, &info) || GetFileType(h) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        errno = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ELOOP : EINVAL;
        CloseHandle(h);
        return nullptr;
    }
    int fd = _open_osfhandle((intptr_t)h, _O_BINARY | _O_RDWR);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    FILE* file = _fdopen(fd, "r+b");
    if (!file) _close(fd);  // closes the handle as well
    return file;
}

int fileSeek(FILE* file, int64_t position, int whence) { return _fseeki64(file, position, whence); }

int64_t fileTell(FILE* file) { return _ftelli64(file); }

// Not mapped here: the readers read the file through the C runtime.
const uint8_t* fileMapRead(FILE*, int64_t) { return nullptr; }
void fileUnmap(const uint8_t*, int64_t) {}

bool fileIsOpenAs(FILE* file, const char* utf8Path) {
    std::wstring path;
    if (!file || !utf8Path || !widen(utf8Path, &path)) return false;
    HANDLE open = (HANDLE)_get_osfhandle(_fileno(file));
    HANDLE named = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (open == INVALID_HANDLE_VALUE || named == INVALID_HANDLE_VALUE) {
        if (named != INVALID_HANDLE_VALUE) CloseHandle(named);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION a, b;
    bool same = GetFileInformationByHandle(open, &a) && GetFileInformationByHandle(named, &b) &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}
