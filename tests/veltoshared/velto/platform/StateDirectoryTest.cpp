#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "velto/platform/StateDirectory.h"

namespace {

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st));
    return st.st_mode & 0777;
}

}  // namespace

TEST(StateDirectory, IsCreatedPrivateUnderTheConfiguredRoot)
{
    const std::string dir = Velto::Platform::stateDirectory();
    EXPECT_EQ(std::string(std::getenv("ORVANE_STATE_DIR")), dir);
    EXPECT_EQ(0700u, modeOf(dir));

    const std::string sub = Velto::Platform::stateSubdirectory("upgrade");
    EXPECT_EQ(dir + "/upgrade", sub);
    EXPECT_EQ(0700u, modeOf(sub));
}

TEST(StateDirectory, ExistingSubdirectoryWithWiderRightsIsMadePrivate)
{
    const std::string sub = Velto::Platform::stateSubdirectory("keys");
    ASSERT_EQ(0, ::chmod(sub.c_str(), 0755));
    Velto::Platform::stateSubdirectory("keys");
    EXPECT_EQ(0700u, modeOf(sub));
}

TEST(StateDirectory, SymbolicLinkInPlaceOfASubdirectoryIsRefused)
{
    const std::string dir = Velto::Platform::stateDirectory();
    ASSERT_EQ(0, ::symlink("/tmp", (dir + "/linked").c_str()));
    EXPECT_THROW(Velto::Platform::stateSubdirectory("linked"), std::runtime_error);
}

TEST(StateDirectory, SubdirectoryOwnedByAnotherAccountIsRefused)
{
    const std::string sub = Velto::Platform::stateSubdirectory("certstore");
    if (::geteuid() != 0 || ::chown(sub.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "changing a directory's owner needs root";
    }
    EXPECT_THROW(Velto::Platform::stateSubdirectory("certstore"), std::runtime_error);
}
