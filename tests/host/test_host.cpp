// Tests through the public interface only: the library is loaded with
// dlopen, as a host program does, and driven through the exports and the
// TSRManager class of the public header.
#include "tessara.h"  // first: the header stands on its own

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns the standard output of cmd and puts the raw wait status from pclose into *status. If
// popen fails, the result is empty and *status keeps the caller's value, so callers set it
// beforehand. Standard error is not captured.
std::string runCommand(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    *status = pclose(p);
    return out;
}

// The memory report at unload lists no block.
void expectCleanReport(const std::string& out) {
    // The equals sign means nothing special in a regular expression, so the rule can be pasted in
    // unescaped. The closing rule has to follow the "Max amount" line directly, so a block listed
    // between the two breaks the match.
    std::string rule(80, '=');
    EXPECT_TRUE(std::regex_search(out, std::regex(rule + "\nMemSan: Tessara\nMax amount ever allocated = \\d+ bytes\n" + rule)))
        << out;
    // The pattern may match at any place in the output, so this second check also covers a block
    // listed before or after the matched part.
    EXPECT_EQ(out.find("unfreed memory block"), std::string::npos) << out;
}

// Holds the library handle and the entry points looked up in it. There is no destructor: the user
// calls dlclose itself, after the last call through these pointers, because their code lives in
// the library.
struct Lib {
    void* handle = nullptr;
    TSH_MGR_* (*create)(unsigned) = nullptr;
    void (*destroy)(TSH_MGR_*) = nullptr;
    void (*errInit)(TSRErr*) = nullptr;
    void (*errReset)(TSRErr*) = nullptr;
    const char* (*errMessage)(const TSRErr*) = nullptr;
    bool open() {
        // RTLD_NOW resolves undefined functions at load time, so an unresolved one fails here and
        // not in the middle of a call. RTLD_LOCAL keeps the library's names out of the global
        // scope, which leaves dlsym as the way in.
        handle = dlopen(TSR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        create = reinterpret_cast<TSH_MGR_* (*)(unsigned)>(dlsym(handle, "TSRManager_create"));
        destroy = reinterpret_cast<void (*)(TSH_MGR_*)>(dlsym(handle, "TSRManager_destroy"));
        errInit = reinterpret_cast<void (*)(TSRErr*)>(dlsym(handle, "tsrErr_init"));
        errReset = reinterpret_cast<void (*)(TSRErr*)>(dlsym(handle, "tsrErr_reset"));
        errMessage = reinterpret_cast<const char* (*)(const TSRErr*)>(dlsym(handle, "tsrErr_getMessage"));
        // dlsym returns null for a name that is not exported, so one absent function makes open
        // fail before anything is called through a null pointer.
        return create && destroy && errInit && errReset && errMessage;
    }
};

}  // namespace

TEST(HostProgram, ExampleHostRunsTransportAndUnloadsClean) {
    int status = 0;
    std::string out = runCommand(std::string(TSR_EXAMPLE_HOST) + " " + TSR_LIBRARY_PATH, &status);
    // This is the raw wait status: 0 means a normal exit with code 0, while death by a signal is
    // nonzero too.
    EXPECT_EQ(status, 0) << out;
    // A line such as "[03.27 I::] TSRManager 0x55d0 setup" matches: two digits, a dot, two digits,
    // then the level.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[\d\d\.\d\d I::\] TSRManager 0x[0-9a-f]+ setup)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[\d\d\.\d\d D:p\] Thread start: Profile)"))) << out;
    EXPECT_NE(out.find("play     -> 0"), std::string::npos);
    EXPECT_NE(out.find("seek     -> 0"), std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[\d\d\.\d\d I::\] TSRManager 0x[0-9a-f]+ teardown complete)")));
    expectCleanReport(out);
}

TEST(HostProgram, ExportsHaveTheirLinkage) {
    int status = 0;
    // nm -D reads the dynamic symbol table and --defined-only drops the imports. Each line is an
    // address, a type letter and a name; T marks a global function.
    std::string out = runCommand(std::string("nm -D --defined-only ") + TSR_LIBRARY_PATH, &status);
    for (const char* name : {"TSRManager_create", "tsrManager_create", "TSRManager_destroy", "tsrManager_destroy",
                             "tsrManager_reset", "tsrErr_init", "tsrErr_getMessage", "tsrErr_reset", "tsrShow_convert",
                             "tsrShow_describe", "tsrText_free"})
        EXPECT_TRUE(std::regex_search(out, std::regex(std::string(" T ") + name + "\n"))) << name;
    // runDispatch keeps C++ linkage: its exported name encodes the argument types.
    EXPECT_NE(out.find(" T _Z22tsrManager_runDispatch"), std::string::npos) << out;
    // Nothing internal leaks out of the library.
    EXPECT_EQ(out.find("mem_malloc"), std::string::npos);
    // A plain substring search, so a mangled C++ name with the class name inside it is found as
    // well.
    EXPECT_EQ(out.find("BasicManager"), std::string::npos);
}

// The exported set is exactly the host-facing functions: the C exports and,
// in a build with the Java binding, the native methods of TSRManager.
TEST(HostProgram, ExportsExactlyTheHostFacingSymbols) {
    int status = 0;
    std::string out = runCommand(std::string("nm -D --defined-only ") + TSR_LIBRARY_PATH + " | awk '{print $3}'",
                                 &status);
    // A new export has to be entered here as well. The mangled entry spells out its signature: 22
    // is the length of "tsrManager_runDispatch" and 10 that of "TSRManager", followed by a
    // callback pointer and a void pointer.
    std::vector<std::string> expected = {"TSRManager_create", "TSRManager_destroy", "tsrErr_getMessage", "tsrErr_init",
                                         "tsrErr_reset", "tsrManager_create", "tsrManager_destroy", "tsrManager_reset",
                                         "tsrMem_setReport", "tsrShow_convert", "tsrShow_describe", "tsrText_free",
                                         "tsrLibrary_getAPIVersion", "tsrLibrary_getBuild", "tsrManager_describeGraph",
                                         "tsrFile_describe",
                                         "_Z22tsrManager_runDispatchP10TSRManagerPFvPvjS1_sES1_"};
#ifdef TSR_HAVE_JAVA
    for (const char* m : {"buildFromXML", "classInit", "createManager", "destroyManager", "idle", "pause", "play",
                          "preload", "remoteCall", "remotePost", "reset", "runDispatch", "seek"})
        expected.push_back(std::string("Java_kestrelon_tsr_TSRManager_") + m);
#endif
    // Both lists are sorted, so the order in which nm prints the symbols does not matter.
    std::sort(expected.begin(), expected.end());
    std::string want;
    for (const std::string& name : expected) want += name + "\n";
    std::vector<std::string> got;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) got.push_back(line);
    std::sort(got.begin(), got.end());
    std::string have;
    for (const std::string& name : got) have += name + "\n";
    EXPECT_EQ(have, want);
}

// In a child process, so that the unload report can be read.
TEST(HostProgram, LoadCreateOperateDestroyUnloadInProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // From here on the child's standard output is the pipe, so the library's console log and
        // its unload report reach the parent.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        Lib lib;
        // The exit codes tell the parent how far the child came: 2 for a failed load, 3 for no
        // manager, 4 for a wrong result.
        if (!lib.open()) _exit(2);
        TSRManager* mgr = lib.create(TSR_CFG_LOG_CONSOLE | TSR_CFG_LOG_LEVEL(26));
        if (!mgr) _exit(3);
        TSRErr err;
        lib.errInit(&err);
        // A failed gtest expectation in the child would not be counted by the parent, so wrong
        // results are added up and become the exit code.
        int bad = 0;
        bad += mgr->getAPIVersion() != 0;
        bad += mgr->play(&err, nullptr) != 0;
        bad += lib.errMessage(&err) != nullptr;
        bad += mgr->pause(&err, nullptr) != 0;
        bad += mgr->preload(&err, "nothing") != 0;
        bad += mgr->seek(&err, 100, nullptr) != 0;
        mgr->idle(nullptr);
        // A failing operation fills the record with its text.
        bad += mgr->buildFromXML(&err, "") != nullptr;
        bad += err.faultCode >= 0;
        bad += lib.errMessage(&err) == nullptr || !strstr(lib.errMessage(&err), "Empty XML string");
        mgr->reset();
        lib.errReset(&err);
        // The manager goes before the library is unloaded, since its code is in there. dlclose
        // then triggers the memory report.
        lib.destroy(mgr);
        dlclose(lib.handle);
        // _exit does not flush stdio, so text still buffered for the pipe would be lost without
        // this call.
        fflush(stdout);
        _exit(bad ? 4 : 0);
    }
    // The parent must drop its own write end, or read would never see end of file and the loop
    // below would hang.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // The pipe is read to its end before the wait. The other way round, a child with more output
    // than the pipe holds would block and never exit.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(out.find("\033[1;31m"), std::string::npos) << "plain mode writes no colour codes";
    expectCleanReport(out);
}
