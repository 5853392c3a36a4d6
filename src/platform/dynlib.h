// Dynamic loading of system libraries at run time (dynlib_posix.cpp,
// dynlib_windows.cpp; the search folder in dynlib.cpp). Any
// thread; error texts are the loader's own.
#pragma once

#include <cstddef>

// Opens a library by its file name; null on failure, with the loader's error
// text copied into error (size bytes, always terminated).
void* dynlibOpen(const char* fileName, char* error, unsigned size);
// The address of a symbol of an open library; null on failure, with the
// loader's error text in error.
void* dynlibSymbol(void* library, const char* symbol, char* error, unsigned size);
void dynlibClose(void* library);

// Override hook for tests: with a folder set, libraries are opened from that
// folder (folder/fileName) instead of the loader's search path; null or ""
// restores the search. The text is copied. Set it while no library is being
// opened.
void dynlibSetSearchFolder(const char* folder);

// For the loaders: with a search folder set, its path of fileName joined
// with separator, in path (size bytes); false without a folder.
bool dynlibFolderPath(const char* fileName, char separator, char* path, size_t size);
