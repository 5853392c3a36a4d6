// The platform's file layer: exclusive creation, on every platform.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/fileio.h"
#include "toolsys.h"
#include "support/TestSupport.h"

// Creates a scratch file exclusively and checks that it can be written and read, then opens it
// three more times: x must fail and leave the three bytes alone, and w+b must still succeed.
TEST(FileIO, ExclusiveCreationRefusesAFileThatExistsAndLeavesItAlone) {
    std::string path = scratchPath("exclusive-\xC3\xA9.bin");
    // A file left by an earlier run would make the first exclusive open fail.
    remove(path.c_str());
    FILE* f = fileOpen(path.c_str(), "w+bx");
    ASSERT_NE(f, nullptr) << errno;
    EXPECT_EQ(fwrite("abc", 1, 3, f), 3u);
    EXPECT_EQ(fileSeek(f, 0, SEEK_SET), 0);
    char back[4] = {};
    EXPECT_EQ(fread(back, 1, 3, f), 3u) << "opened for reading as well";
    EXPECT_EQ(std::string(back), "abc");
    fclose(f);

    // Cleared so that EEXIST can only come from the calls after it.
    errno = 0;
    EXPECT_EQ(fileOpen(path.c_str(), "w+bx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    f = fileOpen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fileSeek(f, 0, SEEK_END), 0);
    EXPECT_EQ(fileTell(f), 3) << "not truncated";
    fclose(f);
    f = fileOpen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr) << "without x an existing file is truncated as before";
    fclose(f);
    remove(path.c_str());
}

// The command's check removes the recordings its build created, telling
// them by their creation time: a file made right after the start reading
// always counts as new, one made before it never does, although file times
// run on a clock coarser than the system's.
TEST(FileIO, FilesCreatedAfterTheFileClockReadingCountAsNew) {
    std::string before = scratchPath("created-before.bin"), after = scratchPath("created-after.bin");
    remove(before.c_str());
    fclose(fopen(before.c_str(), "wb"));
    if (toolsys::fileCreatedSince(before.c_str(), 0) == 0) GTEST_SKIP() << "this file system keeps no creation times";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past a coarse clock tick
    for (int i = 0; i < 200; i++) {
        remove(after.c_str());
        const int64_t started = toolsys::fileClockNowNS();
        FILE* f = fopen(after.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fclose(f);
        ASSERT_EQ(toolsys::fileCreatedSince(after.c_str(), started), 1) << "round " << i;
        ASSERT_EQ(toolsys::fileCreatedSince(before.c_str(), started), 0) << "round " << i;
    }
    EXPECT_EQ(toolsys::fileCreatedSince(scratchPath("never-made.bin").c_str(), 0), -1);
    remove(before.c_str());
    remove(after.c_str());
}
