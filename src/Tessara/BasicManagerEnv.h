// What the manager's files share of the environment (BasicManagerEnv.cpp).
#pragma once

#include "platform/ddenv.h"

// Clears the environment's fault; with log, an unlogged fault text is
// written first.
void env_resetFault(IDD_ENV* env, bool log);
// The two-character ident of the environment's concurrency ID for log lines.
void setIdent(IDD_ENV* env);
