#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/LocalNoon.h"
#include "fakes/ManualClock.h"
#include "fakes/CryptoTestLog.h"
#include "fakes/TempDir.h"
#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/filesystem/DateBasedFileSystemFilter.h"
#include "velto/filesystem/RegularFileSystemFilter.h"

namespace {

using Velto::DateBasedFileSystemFilter;
using Velto::FileSystemFilter;
using Velto::RegularFileSystemFilter;

std::u16string u(const std::string& text)
{
    return Velto::utf8ToUtf16(text);
}

using OrvaneTest::localNoon;
using OrvaneTest::ManualClock;

TEST(FileSystemFilterTest, DescribeNamesPatternsModeAndKind)
{
    RegularFileSystemFilter linear("C:\\logs", "C:\\logs", "*.log", FileSystemFilter::LINEAR);
    EXPECT_EQ(linear.describe(), "Dirs: C:\\logs(LINEAR) Files: *.logRegular");
    RegularFileSystemFilter recursive("C:\\logs", "C:\\logs\\*", "*.log", FileSystemFilter::RECURSIVE);
    EXPECT_EQ(recursive.describe(), "Dirs: C:\\logs\\*(RECURSIVE) Files: *.logRegular");
    DateBasedFileSystemFilter dated("/logs", "/logs", "u_ex%.log", FileSystemFilter::LINEAR);
    EXPECT_EQ(dated.describe(), "Dirs: /logs(LINEAR) Files: u_ex%.logDate Based");
}

TEST(FileSystemFilterTest, RegularFileNamesAndDirectories)
{
    struct Case {
        const char* dirPattern;
        const char* filePattern;
        FileSystemFilter::Mode mode;
        bool wildcard;
        const char* path;
        bool file;
        bool accepted;
    };
    const std::vector<Case> cases = {
        // File names are matched whole and case-sensitively.
        {"/logs", "*.log", FileSystemFilter::LINEAR, false, "/logs/a.log", true, true},
        {"/logs", "*.log", FileSystemFilter::LINEAR, false, "/logs/a.log.1", true, false},
        {"/logs", "*.log", FileSystemFilter::LINEAR, false, "/logs/A.LOG", true, false},
        {"/logs", "a.log", FileSystemFilter::LINEAR, false, "/logs/deep/a.log", true, true},
        // A directory counts only in recursive mode and when its path matches.
        {"/logs/*", "*", FileSystemFilter::RECURSIVE, false, "/logs/sub", false, true},
        {"/logs/*", "*", FileSystemFilter::LINEAR, false, "/logs/sub", false, false},
        {"/logs/a*", "*", FileSystemFilter::RECURSIVE, false, "/logs/sub", false, false},
        // With wildcard directories the file's directory must match too (recursive: with a separator).
        {"/logs/*/app", "*.log", FileSystemFilter::LINEAR, true, "/logs/x/app/a.log", true, true},
        {"/logs/*/app", "*.log", FileSystemFilter::LINEAR, true, "/logs/x/web/a.log", true, false},
        {"/logs/*/app/*", "*.log", FileSystemFilter::RECURSIVE, true, "/logs/x/app/a.log", true, true},
        {"C:\\logs\\*\\app\\*", "*.log", FileSystemFilter::RECURSIVE, true,
         "C:\\logs\\x\\app\\a.log", true, true},
    };
    for (const auto& c : cases) {
        const std::string base = std::string(c.path).find('\\') != std::string::npos ? "C:\\logs" : "/logs";
        RegularFileSystemFilter filter(base, c.dirPattern, c.filePattern, c.mode);
        filter.setWildcardDirectories(c.wildcard);
        EXPECT_EQ(filter.hasWildcardDirectories(), c.wildcard);
        const bool accepted = c.file ? filter.acceptFile(u(c.path)) : filter.acceptDirectory(u(c.path));
        EXPECT_EQ(accepted, c.accepted) << c.path << " against " << c.dirPattern << " / " << c.filePattern;
    }
}

// With wildcard directories a directory pattern may name files too: then a file whose own path matches
// it counts, as do the files of a directory that matches it; either kind still needs a name the file
// pattern takes.
TEST(FileSystemFilterTest, ADirectoryPatternThatNamesFilesTakesFilesAndDirectoriesOfThatName)
{
    struct Case {
        const char* filePattern;
        bool namesFiles;
        const char* path;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"*.log", true, "/logs/a/app.log", true},
        {"*.log", false, "/logs/a/app.log", false},
        {"*.log", true, "/logs/a/app.log/part.log", true},
        {"*.log", false, "/logs/a/app.log/part.log", true},
        // A file of another name beside it, and one where the wildcard reaches no directory.
        {"*.log", true, "/logs/a/other.log", false},
        {"*.log", true, "/logs/app.log", false},
        // The file pattern still decides.
        {"*.txt", true, "/logs/a/app.log", false},
        {"*.txt", true, "/logs/a/app.log/part.txt", true},
        {"*.log", true, "C:\\logs\\a\\app.log", true},
    };
    for (const auto& c : cases) {
        const bool windows = std::string(c.path).find('\\') != std::string::npos;
        RegularFileSystemFilter filter(windows ? "C:\\logs" : "/logs", windows ? "C:\\logs\\*\\app.log" : "/logs/*/app.log",
                                       c.filePattern, FileSystemFilter::LINEAR);
        filter.setWildcardDirectories(true);
        filter.setDirectoryPatternNamesFiles(c.namesFiles);
        EXPECT_EQ(filter.acceptFile(u(c.path)), c.accepted) << c.path << " / " << c.filePattern << " names files "
                                                             << c.namesFiles;
    }
}

TEST(FileSystemFilterTest, LongPatternsCostBoundedTime)
{
    // Thousands of "*" against a long name that almost matches: a pattern turned into a backtracking
    // expression would not finish; the wildcard walk does at once.
    std::string pattern;
    for (int i = 0; i < 2000; ++i) {
        pattern += "*a";
    }
    const std::string nearly = "/logs/" + std::string(4000, 'a');
    RegularFileSystemFilter filter("/logs", "/logs", pattern + "b", FileSystemFilter::LINEAR);
    EXPECT_FALSE(filter.acceptFile(u(nearly)));
    EXPECT_TRUE(filter.acceptFile(u(nearly + "b")));
    RegularFileSystemFilter dirs("/logs", pattern + "/?", "*", FileSystemFilter::RECURSIVE);
    EXPECT_FALSE(dirs.acceptDirectory(u(nearly)));
    EXPECT_TRUE(dirs.acceptDirectory(u("/" + std::string(2000, 'a') + "/x")));
}

TEST(FileSystemFilterTest, AcceptLooksAtWhatThePathIs)
{
    OrvaneTest::TempDir dir;
    const std::string base = dir.path().string();
    std::ofstream(dir.file("a.log")) << "x";
    boost::filesystem::create_directory(dir.path() / "d.log");
    boost::filesystem::create_symlink(dir.path() / "a.log", dir.path() / "link.log");
    boost::filesystem::create_symlink(dir.path() / "none", dir.path() / "dangling.log");

    RegularFileSystemFilter filter(base, base + "/*", "*.log", FileSystemFilter::RECURSIVE);
    EXPECT_TRUE(filter.accept(u(dir.file("a.log"))));
    EXPECT_TRUE(filter.accept(u(dir.file("link.log"))));  // links are followed
    EXPECT_TRUE(filter.accept(u(dir.file("d.log"))));     // a matching directory
    EXPECT_FALSE(filter.accept(u(dir.file("dangling.log"))));
    EXPECT_FALSE(filter.accept(u(dir.file("missing.log"))));
    EXPECT_FALSE(filter.accept(u("/dev/null")));  // neither a regular file nor a directory
}

TEST(FileSystemFilterTest, DatedFilesWithinADayOfNow)
{
    struct Case {
        const char* name;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"u_ex240102.log", true},   // today
        {"u_ex240101.log", true},   // yesterday
        {"u_ex240103.log", true},   // tomorrow
        {"u_ex231231.log", false},  // two days back
        {"u_ex240104.log", false},  // two days ahead
        {"u_ex241302.log", false},  // month 13
        {"u_ex240100.log", false},  // day 0
        {"u_ex240132.log", false},  // day 32
        {"u_ex240431.log", false},  // 31 April
        {"u_ex240102.txt", false},  // not the file pattern
        {"u_ex2401021.log", false},
    };
    for (const auto& c : cases) {
        DateBasedFileSystemFilter filter("/logs", "/logs", "u_ex%.log", FileSystemFilter::LINEAR);
        filter.setClock(ManualClock(localNoon(2024, 1, 2)).clock());
        EXPECT_EQ(filter.acceptFile(u(std::string("/logs/") + c.name)), c.accepted) << c.name;
    }
    // 29 February exists only in a leap year.
    DateBasedFileSystemFilter leap("/logs", "/logs", "u_ex%.log", FileSystemFilter::LINEAR);
    leap.setClock(ManualClock(localNoon(2024, 2, 29)).clock());
    EXPECT_TRUE(leap.acceptFile(u("/logs/u_ex240229.log")));
    DateBasedFileSystemFilter common("/logs", "/logs", "u_ex%.log", FileSystemFilter::LINEAR);
    common.setClock(ManualClock(localNoon(2023, 3, 1)).clock());
    EXPECT_FALSE(common.acceptFile(u("/logs/u_ex230229.log")));
}

TEST(FileSystemFilterTest, DirectoryDateOnlyMovesForward)
{
    DateBasedFileSystemFilter filter("/logs", "/logs", "u_ex%.log", FileSystemFilter::LINEAR);
    filter.setClock(ManualClock(localNoon(2024, 1, 2)).clock());
    EXPECT_EQ(filter.admittedDate(u("/logs")), boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)));

    // Listed in name order, yesterday's file comes first and is admitted, then today's.
    EXPECT_TRUE(filter.acceptFile(u("/logs/u_ex240101.log")));
    EXPECT_TRUE(filter.acceptFile(u("/logs/u_ex240102.log")));
    EXPECT_EQ(filter.admittedDate(u("/logs")), boost::posix_time::ptime(boost::gregorian::date(2024, 1, 2)));
    // From then on yesterday's file is refused; today's still counts.
    EXPECT_FALSE(filter.acceptFile(u("/logs/u_ex240101.log")));
    EXPECT_TRUE(filter.acceptFile(u("/logs/u_ex240102.log")));

    // A file in a directory the filter never admitted is refused.
    EXPECT_FALSE(filter.acceptFile(u("/logs/sub/u_ex240102.log")));
}

TEST(FileSystemFilterTest, DatedDirectoriesOfARecursiveSource)
{
    DateBasedFileSystemFilter filter("/logs", "/logs/W3SVC%", "u_ex%.log", FileSystemFilter::RECURSIVE);
    filter.setClock(ManualClock(localNoon(2024, 1, 2)).clock());
    EXPECT_FALSE(filter.acceptFile(u("/logs/W3SVC000001/u_ex240102.log")));
    EXPECT_FALSE(filter.acceptDirectory(u("/logs/other")));
    EXPECT_TRUE(filter.acceptDirectory(u("/logs/W3SVC000001")));
    EXPECT_TRUE(filter.acceptFile(u("/logs/W3SVC000001/u_ex240102.log")));
    // Each directory keeps its own date.
    EXPECT_TRUE(filter.acceptDirectory(u("/logs/W3SVC000002")));
    EXPECT_TRUE(filter.acceptFile(u("/logs/W3SVC000002/u_ex240101.log")));
    // The base directory keeps its trailing-separator-free name.
    DateBasedFileSystemFilter trailing("/logs/", "/logs", "u_ex%.log", FileSystemFilter::LINEAR);
    trailing.setClock(ManualClock(localNoon(2024, 1, 2)).clock());
    EXPECT_TRUE(trailing.acceptFile(u("/logs/u_ex240102.log")));
}

}  // namespace
