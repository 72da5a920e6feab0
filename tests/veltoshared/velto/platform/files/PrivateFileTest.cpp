/*
 * Checks on a real file system that private files are written whole with mode 0600, and that
 * existing files are opened only when they are regular, our own and have a single link. Writing
 * goes through writePrivateFile(), which replaces the target or, with CreateNew, refuses a taken
 * name. OwnedFile covers reading and appending, and readOwnedFile() loads a whole file up to a
 * limit. Failures come back in a FileProblem, whose errno value and opening flag the tests
 * compare, along with what is left in the directory.
 */
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
#include "velto/platform/files/PrivateFile.h"

namespace {

namespace fs = boost::filesystem;
using Velto::Platform::FileProblem;
using Velto::Platform::OwnedAccess;
using Velto::Platform::OwnedFile;
using Velto::Platform::PrivateWrite;

constexpr auto& slurp = OrvaneTest::readFile;
constexpr auto& spill = OrvaneTest::writeFile;

// Permission bits of the name itself: lstat does not follow a link, so a link left at the path
// would show its own mode and not that of its target.
unsigned modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st));
    return st.st_mode & 07777;
}

std::size_t entriesIn(const fs::path& dir)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The uid of an account that is not ours, when this process may give files away (tests run as root).
bool canChown()
{
    return ::geteuid() == 0;
}
// Used only when canChown() holds, that is when we run as uid 0, so it is sure to be another
// account.
constexpr uid_t kOtherAccount = 65534;

TEST(PrivateFile, WritesAWholeFilePrivatelyWhateverTheUmask)
{
    OrvaneTest::TempDir dir;
    const std::string path = dir.file("doc");
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // would leave the test early. With 0277 in force a plain create with 0600 would yield 0400, so
    // the expected mode cannot come from the create call alone.
    const mode_t previous = ::umask(0);
    FileProblem problem;
    const bool written = Velto::Platform::writePrivateFile(path, "first\n", problem);
    ::umask(0277);  // would leave the owner without write access
    const bool rewritten = Velto::Platform::writePrivateFile(path, "second\n", problem);
    ::umask(previous);

    ASSERT_TRUE(written);
    ASSERT_TRUE(rewritten) << problem.text;
    EXPECT_EQ("second\n", slurp(path));
    EXPECT_EQ(0600u, modeOf(path));
    EXPECT_EQ(1u, entriesIn(dir.path()));  // no temporary file left behind
}

// Either kind of link leads to the victim's content if the target is opened and truncated in
// place. The victim must stay as it was while the path becomes a separate file.
TEST(PrivateFile, ReplacingNeverWritesThroughALinkAtTheTarget)
{
    OrvaneTest::TempDir dir;
    const std::string victim = dir.file("victim");
    spill(victim, "not yours\n");
    struct Case {
        const char* name;
        bool symbolic;
    };
    for (const Case& c : {Case{"symbolic", true}, Case{"hard", false}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string("target-") + c.name);
        if (c.symbolic) {
            fs::create_symlink(victim, path);
        } else {
            fs::create_hard_link(victim, path);
        }
        FileProblem problem;
        ASSERT_TRUE(Velto::Platform::writePrivateFile(path, "ours\n", problem)) << problem.text;
        EXPECT_EQ("not yours\n", slurp(victim));
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_EQ("ours\n", slurp(path));
        EXPECT_EQ(0600u, modeOf(path));
    }
}

TEST(PrivateFile, CreatingNewRefusesAnythingAlreadyThere)
{
    OrvaneTest::TempDir dir;
    spill(dir.file("victim"), "not yours\n");
    spill(dir.file("file"), "old\n");
    fs::create_symlink(dir.file("victim"), dir.file("link"));
    // A dangling link looks absent to a check that follows links, but its name is taken, so it
    // must be refused and its target must not appear.
    fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    for (const char* name : {"file", "link", "dangling"}) {
        SCOPED_TRACE(name);
        FileProblem problem;
        EXPECT_FALSE(Velto::Platform::writePrivateFile(dir.file(name), "new\n", problem, PrivateWrite::CreateNew));
        EXPECT_EQ(EEXIST, problem.error);
        EXPECT_FALSE(problem.opening);
    }
    EXPECT_EQ("not yours\n", slurp(dir.file("victim")));
    EXPECT_EQ("old\n", slurp(dir.file("file")));
    EXPECT_FALSE(fs::exists(dir.file("nowhere")));
    // The four are victim, file, link and dangling, so the refused writes left no extra file
    // behind.
    EXPECT_EQ(4u, entriesIn(dir.path()));

    FileProblem problem;
    ASSERT_TRUE(Velto::Platform::writePrivateFile(dir.file("fresh"), "new\n", problem, PrivateWrite::CreateNew));
    EXPECT_EQ("new\n", slurp(dir.file("fresh")));
    EXPECT_EQ(0600u, modeOf(dir.file("fresh")));
    EXPECT_EQ(5u, entriesIn(dir.path()));
}

TEST(PrivateFile, FailuresSayWhetherTheFileCouldBeOpened)
{
    OrvaneTest::TempDir dir;
    FileProblem problem;
    EXPECT_FALSE(Velto::Platform::writePrivateFile(dir.file("absent/doc"), "x", problem));
    EXPECT_EQ(ENOENT, problem.error);
    EXPECT_TRUE(problem.opening);

    fs::create_directory(dir.file("taken"));
    // problem still holds opening == true from the failure above, so this call must also reset the
    // flag. The parent can be written here; it is the directory at the target that stops the
    // write.
    EXPECT_FALSE(Velto::Platform::writePrivateFile(dir.file("taken"), "x", problem));
    EXPECT_EQ(EISDIR, problem.error);
    EXPECT_FALSE(problem.opening);
    EXPECT_EQ(1u, entriesIn(dir.path()));
}

// Each kind of file is tried for reading and for appending with creation turned off, which is why
// missing gives ENOENT both ways.
TEST(OwnedFile, OpensOnlyRegularFilesOfOurOwnWithOneLink)
{
    OrvaneTest::TempDir dir;
    spill(dir.file("plain"), "content\n");
    spill(dir.file("linked"), "content\n");
    fs::create_hard_link(dir.file("linked"), dir.file("second-name"));
    fs::create_symlink(dir.file("plain"), dir.file("symlink"));
    fs::create_directory(dir.file("directory"));
    ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0600));
    spill(dir.file("foreign"), "content\n");
    // Without the right to give files away, foreign stays our own file and the table expects it to
    // open.
    const bool foreign = canChown() && ::chown(dir.file("foreign").c_str(), kOtherAccount, kOtherAccount) == 0;

    struct Case {
        const char* name;
        int error;  // 0: opens
    };
    const Case cases[] = {
        {"plain", 0},       {"linked", EMLINK},  {"symlink", ELOOP},      {"directory", EINVAL},
        {"fifo", EINVAL},   {"missing", ENOENT}, {"foreign", foreign ? EPERM : 0},
    };
    for (const OwnedAccess access : {OwnedAccess::Read, OwnedAccess::Append}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (access == OwnedAccess::Read ? " read" : " append"));
            if (access == OwnedAccess::Append && std::string(c.name) == "directory") {
                continue;  // the system refuses to open a directory for writing before we look at it
            }
            // A FIFO without a reader cannot even be opened for writing (and is never waited on).
            const bool fifoWrite = access == OwnedAccess::Append && std::string(c.name) == "fifo";
            // For reading, a FIFO can be opened without waiting and is then turned down for its
            // type, hence EINVAL from the table.
            const int error = fifoWrite ? ENXIO : c.error;
            // Fresh objects for each case, so neither an open file nor an old error carries over
            // to the next one.
            OwnedFile file;
            FileProblem problem;
            EXPECT_EQ(error == 0, file.open(dir.file(c.name), access, false, problem)) << problem.text;
            EXPECT_EQ(error, problem.error) << problem.text;
            EXPECT_EQ(error != 0, problem.opening);
            EXPECT_EQ(error == 0, file.isOpen());
        }
    }
    // Append opens were tried on these names too: the refused file keeps its content and the
    // missing one was not created.
    EXPECT_EQ("content\n", slurp(dir.file("linked")));
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST(OwnedFile, AppendingCreatesAPrivateFileAndAddsAtTheEnd)
{
    OrvaneTest::TempDir dir;
    const std::string path = dir.file("log");
    FileProblem problem;
    {
        // Under this umask a plain create with 0600 would give 0400, yet the file must end up as
        // 0600. The umask is restored before the ASSERT can return.
        const mode_t previous = ::umask(0277);
        OwnedFile file;
        const bool opened = file.open(path, OwnedAccess::Append, true, problem);
        ::umask(previous);
        ASSERT_TRUE(opened) << problem.text;
        EXPECT_TRUE(file.created());
        ASSERT_TRUE(file.write("one\n", problem));
    }
    EXPECT_EQ(0600u, modeOf(path));
    {
        // The first object went out of scope without close(), and its line must still be there.
        // This open finds the file, so created() is false and the new line lands after the old
        // one.
        OwnedFile file;
        ASSERT_TRUE(file.open(path, OwnedAccess::Append, true, problem)) << problem.text;
        EXPECT_FALSE(file.created());
        ASSERT_TRUE(file.write("two\n", problem));
        ASSERT_TRUE(file.sync(problem));
        ASSERT_TRUE(file.close(problem));
    }
    std::string content;
    ASSERT_TRUE(Velto::Platform::readOwnedFile(path, content, problem)) << problem.text;
    EXPECT_EQ("one\ntwo\n", content);

    // Creating never goes through a dangling link.
    fs::create_symlink(dir.file("elsewhere"), dir.file("dangling"));
    OwnedFile file;
    // Creation is allowed here, so following the link would have made elsewhere; the link is
    // reported as ELOOP instead.
    EXPECT_FALSE(file.open(dir.file("dangling"), OwnedAccess::Append, true, problem));
    EXPECT_EQ(ELOOP, problem.error);
    EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
}

TEST(OwnedFile, ReadingStopsAtTheLimit)
{
    OrvaneTest::TempDir dir;
    spill(dir.file("big"), std::string(10000, 'x'));
    std::string content;
    FileProblem problem;
    // The limit is inclusive: 10000 bytes fail with EFBIG at 9999 and are read in full at 10000,
    // so a file over the limit is an error and not a shortened result.
    EXPECT_FALSE(Velto::Platform::readOwnedFile(dir.file("big"), content, problem, 9999));
    EXPECT_EQ(EFBIG, problem.error);
    EXPECT_TRUE(Velto::Platform::readOwnedFile(dir.file("big"), content, problem, 10000));
    EXPECT_EQ(10000u, content.size());
}

}  // namespace
