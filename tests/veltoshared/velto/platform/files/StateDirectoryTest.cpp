/*
 * Checks the rules by which the state directory and its subdirectories are created, tightened to
 * mode 0700 or refused. The root comes from the ORVANE_STATE_DIR environment variable: some tests
 * use the value set before the run, which must exist, and others point it at a temporary directory
 * through a guard object. A refusal arrives as a std::runtime_error, whose text is compared, and
 * the mode is then read back to show that the refused directory was left alone. The variable
 * belongs to the whole process, so these tests cannot share it between threads.
 */
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "velto/platform/files/StateDirectory.h"

namespace {

// Uses lstat so that a symbolic link is looked at itself and not followed. The mask keeps the
// permission bits together with setuid, setgid and sticky, and drops the file type, so 01777
// compares as 01777.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st));
    return st.st_mode & 07777;
}

// Points ORVANE_STATE_DIR at a directory of the test's choosing for the object's life.
class StateDirectoryAt {
public:
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    explicit StateDirectoryAt(const std::string& path)
    {
        if (const char* previous = std::getenv("ORVANE_STATE_DIR")) {
            _previous = previous;
        }
        ::setenv("ORVANE_STATE_DIR", path.c_str(), 1);
    }
    // Guards in one scope are destroyed in reverse order, so a second guard first brings back the
    // first one's path and the first then brings back the original.
    ~StateDirectoryAt() { ::setenv("ORVANE_STATE_DIR", _previous.c_str(), 1); }
    // A copy would write the old value back a second time, possibly over a newer one.
    StateDirectoryAt(const StateDirectoryAt&) = delete;
    StateDirectoryAt& operator=(const StateDirectoryAt&) = delete;

private:
    std::string _previous;
};

// The text of the exception fn throws; empty when it throws none.
template <class Fn>
std::string errorOf(Fn fn)
{
    // Other exception types pass through and fail the calling test, so an unexpected error is not
    // taken for a refusal.
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return std::string();
}

// What an existing directory's mode leads to: kept, made private, or refused and left as it was.
struct ModeCase {
    mode_t mode;
    bool accepted;
};
// The write bits for group (020) and others (002) decide. 0705 & 022 is 0, so it is accepted; 0720
// & 022 is 020, so it is refused. The setgid bit in 02755 does not matter, and the sticky bit in
// 01777 does not excuse the write bits.
const ModeCase kModeCases[] = {
    {0700, true},   {0755, true},   {0750, true},   {0705, true},    {0711, true},   {02755, true},
    {0775, false},  {0777, false},  {01777, false}, {0770, false},   {0720, false},  {0702, false},
    {0730, false},  {0703, false},  {03777, false},
};

}  // namespace

TEST(StateDirectory, IsCreatedPrivateUnderTheConfiguredRoot)
{
    const std::string dir = Velto::Platform::stateDirectory();
    EXPECT_EQ(std::string(std::getenv("ORVANE_STATE_DIR")), dir);
    EXPECT_EQ(0700u, modeOf(dir));

    // The call both creates the subdirectory and returns its full path, so the mode can be read
    // straight away.
    const std::string sub = Velto::Platform::stateSubdirectory("upgrade");
    EXPECT_EQ(dir + "/upgrade", sub);
    EXPECT_EQ(0700u, modeOf(sub));
}

TEST(StateDirectory, MissingParentsAreCreatedPrivate)
{
    OrvaneTest::TempDir root;
    const std::string dir = root.file("a/b/state");
    // The trailing slash must not show up in the returned path, or paths built from it would hold
    // a double slash.
    StateDirectoryAt at(dir + "/");
    EXPECT_EQ(dir, Velto::Platform::stateDirectory());
    // The created parents are checked as well as the last directory, as a looser parent would let
    // others reach or replace what lies below.
    for (const std::string& path : {root.file("a"), root.file("a/b"), dir}) {
        EXPECT_EQ(0700u, modeOf(path)) << path;
    }
}

TEST(StateDirectory, AnExistingDirectoryIsMadePrivateOnlyWhenNobodyElseCanWriteIt)
{
    for (const ModeCase& c : kModeCases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        // A new root for each case keeps the mode left by one case from reaching the next.
        OrvaneTest::TempDir root;
        const std::string dir = root.file("state");
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
        // mkdir's mode is reduced by the umask, so chmod sets the exact bits, including setgid and
        // sticky.
        ASSERT_EQ(0, ::chmod(dir.c_str(), c.mode));
        StateDirectoryAt at(dir);
        const std::string error = errorOf([] { Velto::Platform::stateDirectory(); });
        if (c.accepted) {
            EXPECT_EQ("", error);
            EXPECT_EQ(0700u, modeOf(dir));
        } else {
            EXPECT_EQ("State directory " + dir + " is writable by group or others; make it private (mode 0700) or "
                      "remove it",
                      error);
            EXPECT_EQ(c.mode, modeOf(dir));  // never changed
        }
    }
}

TEST(StateDirectory, SubdirectoriesFollowTheSameRule)
{
    const std::string dir = Velto::Platform::stateDirectory();
    for (const ModeCase& c : kModeCases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        // The same path serves all the cases, so the directory left by the case before is removed
        // first. Otherwise mkdir would fail because the name exists. In the first case there may
        // be nothing to remove, so that result is not checked.
        const std::string sub = dir + "/keys";
        ::rmdir(sub.c_str());
        ASSERT_EQ(0, ::mkdir(sub.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(sub.c_str(), c.mode));
        const std::string error = errorOf([] { Velto::Platform::stateSubdirectory("keys"); });
        if (c.accepted) {
            EXPECT_EQ("", error);
            EXPECT_EQ(0700u, modeOf(sub));
        } else {
            // Matches the part of the message that names the path and the reason, and leaves the
            // advice after it to the test above.
            EXPECT_NE(std::string::npos, error.find("State directory " + sub + " is writable by group or others"))
                << error;
            EXPECT_EQ(c.mode, modeOf(sub));
        }
    }
}

TEST(StateDirectory, ASharedDirectorySuchAsTmpIsRefusedNotTightened)
{
    // What pointing the agent at /tmp used to do: make a world-writable sticky directory 0700.
    OrvaneTest::TempDir root;
    const std::string shared = root.file("tmp");
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
    StateDirectoryAt at(shared);
    EXPECT_THROW(Velto::Platform::stateDirectory(), std::runtime_error);
    // The subdirectory call must fail because of its parent, and the access check below shows that
    // nothing was created inside it.
    EXPECT_THROW(Velto::Platform::stateSubdirectory("keys"), std::runtime_error);
    EXPECT_EQ(01777u, modeOf(shared));
    EXPECT_NE(0, ::access((shared + "/keys").c_str(), F_OK));
}

TEST(StateDirectory, SymbolicLinkInPlaceOfADirectoryIsRefused)
{
    const std::string dir = Velto::Platform::stateDirectory();
    OrvaneTest::TempDir elsewhere;
    // 0755 would be accepted and tightened on a real directory, so if the link were followed, the
    // change to 0700 would show.
    ASSERT_EQ(0, ::chmod(elsewhere.path().c_str(), 0755));
    ASSERT_EQ(0, ::symlink(elsewhere.path().c_str(), (dir + "/linked").c_str()));
    EXPECT_EQ("State directory is not a directory: " + dir + "/linked",
              errorOf([] { Velto::Platform::stateSubdirectory("linked"); }));

    // The same link now stands as the root itself and not as a subdirectory.
    StateDirectoryAt at(dir + "/linked");
    EXPECT_THROW(Velto::Platform::stateDirectory(), std::runtime_error);
    EXPECT_EQ(0755u, modeOf(elsewhere.path().string()));  // the link's target is never made private
}

TEST(StateDirectory, DirectoryOwnedByAnotherAccountIsRefused)
{
    const std::string sub = Velto::Platform::stateSubdirectory("certstore");
    // Even root can be denied chown, for instance in a restricted container, so the call's result
    // decides as well as the user id.
    if (::geteuid() != 0 || ::chown(sub.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "changing a directory's owner needs root";
    }
    EXPECT_EQ("State directory is owned by another account: " + sub,
              errorOf([] { Velto::Platform::stateSubdirectory("certstore"); }));
    // Refused whatever its mode: even a private one is not ours.
    ASSERT_EQ(0, ::chmod(sub.c_str(), 0755));
    // 0755 passes the write-bit rule, so this refusal can come only from the owner, and the mode
    // must stay as set.
    EXPECT_THROW(Velto::Platform::stateSubdirectory("certstore"), std::runtime_error);
    EXPECT_EQ(0755u, modeOf(sub));
}

TEST(StateDirectory, AFileInPlaceOfTheDirectoryCannotBeMade)
{
    OrvaneTest::TempDir root;
    const std::string file = root.file("plain");
    { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(nullptr, f); std::fclose(f); }
    // The path leads through a regular file, so the directory cannot be created. The system's own
    // reason follows the colon, so the expected text is only required to stand at position 0.
    StateDirectoryAt at(file + "/state");
    EXPECT_EQ(0u, errorOf([] { Velto::Platform::stateDirectory(); }).find("Cannot create state directory " + file +
                                                                          "/state: "));
    // Here the path itself exists but is a file, which gives a different message from a failed
    // creation.
    StateDirectoryAt atFile(file);
    EXPECT_EQ("State directory is not a directory: " + file, errorOf([] { Velto::Platform::stateDirectory(); }));
}
