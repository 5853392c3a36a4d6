// The platform's file layer: exclusive creation, on every platform.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/fileio.h"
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
