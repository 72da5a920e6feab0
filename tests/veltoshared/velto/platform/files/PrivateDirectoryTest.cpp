/*
 * Checks that preparing a private directory creates it, parents included, with mode 0700, accepts
 * it again unchanged, and otherwise refuses what is already there with a text, the empty string
 * meaning success.
 */
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/TempDir.h"
#include "velto/platform/files/PrivateDirectory.h"

namespace {

TEST(PrivateDirectoryTest, IsMadeOrMustAlreadyBePrivate)
{
    OrvaneTest::TempDir dir;
    const std::string made = dir.file("made/deeper");
    EXPECT_EQ(Velto::Platform::preparePrivateDirectory(made), "");
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(Velto::Platform::preparePrivateDirectory(made), "");

    const std::string open = dir.file("open");
    boost::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0755);
    EXPECT_NE(Velto::Platform::preparePrivateDirectory(open).find("is not private"), std::string::npos);
    struct stat after {};
    ::stat(open.c_str(), &after);
    // The refusal must not tighten the mode of a directory it did not make.
    EXPECT_EQ(after.st_mode & 07777, 0755u);

    const std::string link = dir.file("link");
    // The target is private and was accepted above, so only the link itself can cause the refusal.
    boost::filesystem::create_directory_symlink(made, link);
    EXPECT_NE(Velto::Platform::preparePrivateDirectory(link).find("is not a directory"), std::string::npos);
    std::ofstream(dir.file("file")) << "x";
    EXPECT_NE(Velto::Platform::preparePrivateDirectory(dir.file("file")), "");
}

}  // namespace
