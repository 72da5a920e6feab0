/*
 * Checks how paths in either slash style, with or without a drive letter, map onto the native file
 * system, and what a status query or directory listing reports for them. Tests that touch the disk
 * each build their own temporary directory, so they share no state. A path that names nothing is
 * kept apart from a lookup that failed, through both the status type and isMissingPath().
 */
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "velto/base/common.h"
#include "velto/platform/files/FileStatus.h"

namespace {

using Velto::Platform::FileStatus;

// A drive letter is dropped and backslashes become slashes. What followed the drive is rooted even
// without a separator, so C:var gives /var, while a path with neither drive nor leading slash
// stays relative.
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
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // queries run.
    std::ofstream(dir.file("a.log")) << "x";
    const std::string base = dir.path().string();

    EXPECT_EQ(Velto::Platform::queryFileStatus(base).type, FileStatus::DIRECTORY);
    EXPECT_EQ(Velto::Platform::queryFileStatus("C:" + base).type, FileStatus::DIRECTORY);
    EXPECT_EQ(Velto::Platform::queryFileStatus(dir.file("a.log")).type, FileStatus::OTHER);
    EXPECT_EQ(Velto::Platform::queryFileStatus(dir.file("missing")).type, FileStatus::NOT_FOUND);
    // Here a.log is a regular file, so the system answers ENOTDIR rather than ENOENT; both count
    // as not found.
    EXPECT_EQ(Velto::Platform::queryFileStatus(dir.file("a.log/under")).type, FileStatus::NOT_FOUND);
    // The star is taken literally, not as a pattern that would match a.log.
    EXPECT_EQ(Velto::Platform::queryFileStatus(dir.file("*")).type, FileStatus::NOT_FOUND);
    // A 300-byte name exceeds the usual limit of 255, so no such file can exist and the error
    // counts as not found.
    EXPECT_EQ(Velto::Platform::queryFileStatus(dir.file(std::string(300, 'n'))).type, FileStatus::NOT_FOUND);
    // A NUL ends no real name: the shortened path is never looked up.
    EXPECT_EQ(Velto::Platform::queryFileStatus(dir.file("a.log") + std::string(1, '\0') + "x").type,
              FileStatus::NOT_FOUND);

    // A link to itself can never be resolved, yet the name exists, so the query must report a
    // failure with a text instead of NOT_FOUND.
    boost::filesystem::create_symlink(dir.path() / "loop", dir.path() / "loop");
    const FileStatus loop = Velto::Platform::queryFileStatus(dir.file("loop"));
    EXPECT_EQ(loop.type, FileStatus::FAILED);
    EXPECT_FALSE(loop.errorText.empty());
}

}  // namespace

namespace {

TEST(FileStatusTest, StatusCarriesSizeTimeIdentityAndError)
{
    OrvaneTest::TempDir dir;
    std::ofstream(dir.file("a.log")) << "12345";
    boost::filesystem::last_write_time(dir.file("a.log"), 1700000000);

    const FileStatus file = Velto::Platform::queryFileStatus(dir.file("a.log"));
    EXPECT_FALSE(file.error);
    EXPECT_TRUE(file.regularFile);
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(file.lastWriteTime, 1700000000);
    EXPECT_TRUE(file.identity.known());
    EXPECT_EQ(file.path, Velto::utf8ToUtf16(dir.file("a.log")));

    // Another file renamed onto the path has another identity.
    std::ofstream(dir.file("b.log")) << "12345";
    // b.log was made while a.log still existed, so the two cannot share an inode number; both hold
    // 5 bytes, so size cannot tell them apart.
    boost::filesystem::rename(dir.file("b.log"), dir.file("a.log"));
    EXPECT_NE(Velto::Platform::queryFileStatus(dir.file("a.log")).identity, file.identity);

    const FileStatus directory = Velto::Platform::queryFileStatus(Velto::utf8ToUtf16(dir.path().string()));
    EXPECT_FALSE(directory.regularFile);
    EXPECT_EQ(directory.type, FileStatus::DIRECTORY);

    const FileStatus missing = Velto::Platform::queryFileStatus(dir.file("missing"));
    EXPECT_TRUE(missing.error);
    EXPECT_TRUE(Velto::Platform::isMissingPath(missing.error));
    EXPECT_EQ(missing.size, FileStatus::UNKNOWN_SIZE);
    EXPECT_TRUE(Velto::Platform::isMissingPath(Velto::Platform::queryFileStatus(dir.file("a.log/x")).error));
    EXPECT_FALSE(Velto::Platform::isMissingPath(std::make_error_code(std::errc::permission_denied)));
    EXPECT_FALSE(Velto::Platform::isMissingPath(std::error_code()));
}

// differs() is true when path, size or time changed. grewAndNewer() needs the same path, a changed
// size and a later time: 9 bytes at 101 counts as well as 11 at 101, but 11 at 99 does not.
TEST(FileStatusTest, DiffersAndGrewAndNewer)
{
    struct Case {
        const char16_t* path;
        std::uint64_t size;
        std::int64_t time;
        bool differs;
        bool grewAndNewer;
    };
    // Against a.log, 10 bytes, time 100.
    const std::vector<Case> cases = {
        {u"a.log", 10, 100, false, false}, {u"a.log", 11, 100, true, false}, {u"a.log", 10, 101, true, false},
        {u"a.log", 11, 101, true, true},   {u"a.log", 9, 101, true, true},   {u"a.log", 11, 99, true, false},
        {u"b.log", 11, 101, true, false},
    };
    FileStatus before;
    before.path = u"a.log";
    before.size = 10;
    before.lastWriteTime = 100;
    for (const auto& c : cases) {
        FileStatus now;
        now.path = c.path;
        now.size = c.size;
        now.lastWriteTime = c.time;
        EXPECT_EQ(FileStatus::differs(before, now), c.differs) << c.size << " " << c.time;
        EXPECT_EQ(FileStatus::grewAndNewer(before, now), c.grewAndNewer) << c.size << " " << c.time;
    }
}

TEST(FileStatusTest, ListingIsSortedByName)
{
    OrvaneTest::TempDir dir;
    for (const char* name : {"c.log", "B.log", "a.log", "a.log.1"}) {
        std::ofstream(dir.file(name)) << "x";
    }
    boost::filesystem::create_directory(dir.path() / "sub");
    boost::filesystem::create_symlink(dir.path() / "a.log", dir.path() / "link");
    std::ofstream(dir.file("bad\xff.log")) << "x";  // not UTF-8: no agent path can name it

    std::vector<Velto::Platform::DirectoryEntry> entries;
    std::error_code error;
    ASSERT_TRUE(Velto::Platform::listDirectory(dir.path().string(), entries, error));
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.name);
        // The flag describes the entry itself: link points to a regular file and is still marked.
        EXPECT_EQ(entry.symbolicLink, entry.name == "link") << entry.name;
    }
    // Names sort by byte value, so B (0x42) comes before a (0x61), and a.log before the longer
    // a.log.1.
    EXPECT_EQ(names, (std::vector<std::string>{"B.log", "a.log", "a.log.1", "c.log", "link", "sub"}));

    // entries still holds six names from the call above, so this also shows that a failed listing
    // clears it.
    EXPECT_FALSE(Velto::Platform::listDirectory(dir.file("missing"), entries, error));
    EXPECT_TRUE(Velto::Platform::isMissingPath(error));
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(Velto::Platform::listDirectory(dir.file("a.log"), entries, error));
    EXPECT_TRUE(Velto::Platform::isMissingPath(error));
}

}  // namespace
