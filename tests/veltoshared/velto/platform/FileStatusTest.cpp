#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "velto/platform/FileStatus.h"

namespace {

using Velto::Platform::FileStatus;

TEST(FileStatusTest, NativePathOfAgentPaths)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/var/log/app.log", "/var/log/app.log"},
        {"\\var\\log\\app.log", "/var/log/app.log"},
        {"C:\\var\\log", "/var/log"},
        {"c:/var/log", "/var/log"},
        {"C:", "/"},
        {"C:var", "/var"},
        {"relative\\x", "relative/x"},
        {"\\\\server\\share", "//server/share"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Velto::Platform::nativePath(c.first), c.second) << c.first;
    }
}

TEST(FileStatusTest, QueriesTheFileSystem)
{
    OrvaneTest::TempDir dir;
    std::ofstream(dir.file("a.log")) << "x";
    const std::string base = dir.path().string();

    EXPECT_EQ(Velto::Platform::queryFileStatus(base).type, FileStatus::DIRECTORY);
    EXPECT_EQ(Velto::Platform::queryFileStatus("C:" + base).type, FileStatus::DIRECTORY);
    EXPECT_EQ(Velto::Platform::queryFileStatus(dir.file("a.log")).type, FileStatus::OTHER);
    EXPECT_EQ(Velto::Platform::queryFileStatus(dir.file("missing")).type, FileStatus::NOT_FOUND);
    EXPECT_EQ(Velto::Platform::queryFileStatus(dir.file("a.log/under")).type, FileStatus::NOT_FOUND);
    EXPECT_EQ(Velto::Platform::queryFileStatus(dir.file("*")).type, FileStatus::NOT_FOUND);
    EXPECT_EQ(Velto::Platform::queryFileStatus(dir.file(std::string(300, 'n'))).type, FileStatus::NOT_FOUND);
    // A NUL ends no real name: the shortened path is never looked up.
    EXPECT_EQ(Velto::Platform::queryFileStatus(dir.file("a.log") + std::string(1, '\0') + "x").type,
              FileStatus::NOT_FOUND);

    boost::filesystem::create_symlink(dir.path() / "loop", dir.path() / "loop");
    const FileStatus loop = Velto::Platform::queryFileStatus(dir.file("loop"));
    EXPECT_EQ(loop.type, FileStatus::FAILED);
    EXPECT_FALSE(loop.errorText.empty());
}

}  // namespace
