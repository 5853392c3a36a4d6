// The tessara command started as a user would, for the host tests.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tooltest {

// Starts the tool (TSR_TOOL) with its output in a file; the child's pid.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& logPath) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(logPath.c_str(), "w", stdout)) _exit(127);
        dup2(fileno(stdout), 2);
        if (!freopen("/dev/null", "r", stdin)) _exit(127);
        std::vector<char*> argv{const_cast<char*>(TSR_TOOL)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(TSR_TOOL, argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace tooltest
