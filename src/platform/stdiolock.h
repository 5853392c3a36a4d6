// Holds standard output for one caller while it writes a multi-part line.
#pragma once

#include <cstdio>

#if defined(_WIN32)
inline void lockStdout() { _lock_file(stdout); }
inline void unlockStdout() { _unlock_file(stdout); }
#else
inline void lockStdout() { flockfile(stdout); }
inline void unlockStdout() { funlockfile(stdout); }
#endif
