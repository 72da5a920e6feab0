// The split of a log source's path into base directory, directory and file patterns and feature
// bits.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "logaudit/directives/FileWatchDirective.h"
#include "tests/fakes/TempDir.h"

namespace {

using LogAudit::FileWatchDirective;

struct SplitCase {
    std::string path;
    std::string fileFilter;  // given separately; empty when not
    std::string baseDirectory;
    std::string dirPattern;
    std::string fileFilterAfter;
    std::uint32_t features;
    bool dirPlain;
    bool filePlain;
    std::string dirFilterAfter;
    // The directory pattern's last part is matched as a file name as well.
    bool lastPartNamesFiles = false;
};

void expectSplit(const SplitCase& c)
{
    FileWatchDirective directive;
    directive.set(0, c.path, c.fileFilter);
    SCOPED_TRACE(c.path + " / " + c.fileFilter);
    EXPECT_EQ(directive.getBaseDirectory(), c.baseDirectory);
    EXPECT_EQ(directive.getDirPattern(), c.dirPattern);
    EXPECT_EQ(directive.getFileFilter(), c.fileFilterAfter);
    EXPECT_EQ(directive.getFeatures(), c.features);
    EXPECT_EQ(directive.isDirPlain(), c.dirPlain);
    EXPECT_EQ(directive.isFilePlain(), c.filePlain);
    EXPECT_EQ(directive.getDirFilter(), c.dirFilterAfter);
    EXPECT_EQ(directive.lastPartNamesFiles(), c.lastPartNamesFiles);
}

TEST(PathSplit, BackslashPaths)
{
    const SplitCase cases[] = {
        {"C:\\logs\\app.log", "", "C:\\logs", "C:\\logs", "app.log", 0, true, true, "C:\\logs"},
        {"C:\\logs\\*.log", "", "C:\\logs", "C:\\logs", "*.log", 0, true, false, "C:\\logs"},
        {"C:\\logs", "", "C:\\logs", "C:\\logs", "*%*.*", 2, true, false, "C:\\logs"},
        {"C:\\logs\\*", "", "C:\\logs", "C:\\logs\\*", "*%*.*", 16 | 2, false, false, "C:\\logs\\*"},
        {"C:\\logs\\app*\\*.log", "", "C:\\logs", "C:\\logs\\app*", "*.log", 128 | 8, false, false,
         "C:\\logs\\app*"},
        {"C:\\", "", "C:\\", "C:\\", "*%*.*", 2, true, false, "C:\\"},
    };
    for (const auto& c : cases) {
        expectSplit(c);
    }
}

TEST(PathSplit, ForwardSlashesAndDoubledSeparators)
{
    const SplitCase cases[] = {
        {"/var/log/app.log", "", "/var/log", "/var/log", "app.log", 0, true, true, "/var/log"},
        {"/var/log/*", "", "/var/log", "/var/log/*", "*%*.*", 16 | 2, false, false, "/var/log/*"},
        {"/var/app*/*.log", "", "/var", "/var/app*", "*.log", 128 | 8, false, false, "/var/app*"},
        // "//" folds to one separator; so does a doubled backslash, which would otherwise restart the
        // base directory and lose "C:\logs".
        {"C://logs//app.log", "", "C:/logs", "C:/logs", "app.log", 0, true, true, "C:/logs"},
        {"C:\\logs\\\\app.log", "", "C:\\logs", "C:\\logs", "app.log", 0, true, true, "C:\\logs"},
        // A leading separator stays the first character of the base directory.
        {"\\logs\\app.log", "", "\\logs", "\\logs", "app.log", 0, true, true, "\\logs"},
        // A last component without '.', '*' or '%' is a directory.
        {"/var/log/messages", "", "/var/log/messages", "/var/log/messages", "*%*.*", 2, true, false,
         "/var/log/messages"},
    };
    for (const auto& c : cases) {
        expectSplit(c);
    }
}

TEST(PathSplit, DateComponentsAndFilePatterns)
{
    const SplitCase cases[] = {
        // A '%' directory component is left out of the base directory.
        {"C:\\logs\\%\\x.log", "", "C:\\logs", "C:\\logs", "x.log", 32, true, true, "C:\\logs"},
        // A file pattern given separately wins over the path's last component.
        {"C:\\logs\\*.log", "app_1.log", "C:\\logs", "C:\\logs", "app_1.log", 0, true, true, "C:\\logs"},
        {"C:\\logs", "app-1.log", "C:\\logs", "C:\\logs", "app-1.log", 0, true, false, "C:\\logs"},
        {"C:\\logs", "ex%.log", "C:\\logs", "C:\\logs", "ex%.log", 2, true, false, "C:\\logs"},
        {"/var/log/*.log", "app.tar.gz", "/var/log", "/var/log", "app.tar.gz", 0, true, false, "/var/log"},
    };
    for (const auto& c : cases) {
        expectSplit(c);
    }
}

// A last component with a dot names a directory when one is there (app.d, v1.2, .ssh, php8.2-fpm):
// the source follows that directory, whether a file pattern is given beside it or not. A dotted last
// component that is a file, or that is not there, is split as a file name.
TEST(PathSplit, ADottedLastComponentThatIsADirectoryIsThatDirectory)
{
    const OrvaneTest::TempDir temp;
    const std::string logs = temp.file("logs");
    for (const char* directory : {"app.d", "v1.2", ".ssh", "php8.2-fpm"}) {
        boost::filesystem::create_directories(logs + "/" + directory);
    }
    std::ofstream(logs + "/app.log") << "a line\n";
    std::string windowsLogs = "C:" + logs;
    std::replace(windowsLogs.begin(), windowsLogs.end(), '/', '\\');

    const SplitCase cases[] = {
        {logs + "/app.d", "*.log", logs + "/app.d", logs + "/app.d", "*.log", 0, true, false, logs + "/app.d"},
        {logs + "/v1.2", "", logs + "/v1.2", logs + "/v1.2", "*%*.*", 2, true, false, logs + "/v1.2"},
        {logs + "/.ssh", "*", logs + "/.ssh", logs + "/.ssh", "*", 0, true, false, logs + "/.ssh"},
        {logs + "/php8.2-fpm", "*.log", logs + "/php8.2-fpm", logs + "/php8.2-fpm", "*.log", 0, true, false,
         logs + "/php8.2-fpm"},
        // Separators are folded, and a drive and backslashes name the same directory.
        {logs + "//app.d", "*.log", logs + "/app.d", logs + "/app.d", "*.log", 0, true, false, logs + "//app.d"},
        {windowsLogs + "\\app.d", "*.log", windowsLogs + "\\app.d", windowsLogs + "\\app.d", "*.log", 0, true,
         false, windowsLogs + "\\app.d"},
        // An existing file, and without a file pattern a name that is not there: split as a file
        // name, as before.
        {logs + "/app.log", "", logs, logs, "app.log", 0, true, true, logs},
        {logs + "/app.log", "*.log", logs, logs, "*.log", 0, true, false, logs},
        {logs + "/gone.d", "", logs, logs, "gone.d", 0, true, true, logs},
    };
    for (const auto& c : cases) {
        expectSplit(c);
    }
}

// With a file pattern given beside it, the path is the directory, there or not yet (a directory made
// after the source was set up): its dotted last component is no file name, and the path is kept as
// given. Only a file that is there still splits off (above); without a pattern nothing changes.
TEST(PathSplit, ADottedDirectoryGivenBesideAFilePatternIsThatDirectoryThereOrNot)
{
    const OrvaneTest::TempDir temp;
    const std::string late = temp.file("late");
    std::string windowsLate = "C:" + late;
    std::replace(windowsLate.begin(), windowsLate.end(), '/', '\\');

    const SplitCase cases[] = {
        {late + "/app.d", "*.log", late + "/app.d", late + "/app.d", "*.log", 0, true, false, late + "/app.d"},
        {late + "/v1.2", "app.log", late + "/v1.2", late + "/v1.2", "app.log", 0, true, true, late + "/v1.2"},
        {windowsLate + "\\app.d", "*.log", windowsLate + "\\app.d", windowsLate + "\\app.d", "*.log", 0, true,
         false, windowsLate + "\\app.d"},
        // Under wildcard directories and beside a date component too.
        {late + "/app*/x.d", "*.log", late, late + "/app*/x.d", "*.log", 128 | 8, false, false,
         late + "/app*/x.d", true},
        {"C:\\logs\\%\\x.d", "*.log", "C:\\logs\\x.d", "C:\\logs\\x.d", "*.log", 32, true, false,
         "C:\\logs\\%\\x.d"},
        // Without a file pattern the dotted name that is not there is still the file name.
        {late + "/app.d", "", late, late, "app.d", 0, true, true, late},
    };
    for (const auto& c : cases) {
        expectSplit(c);
    }
}

// Under wildcard directories, a dotted last part beside a file pattern stays in the directory pattern
// and is matched at every scan both as a file and as a directory of that name: the split looks at
// nothing, so whatever the directories the wildcards reach hold when the source is set (a file of that
// name, a directory of that name, or neither), the source is the same. Without a file pattern beside
// it, the dotted last part is the file name.
TEST(PathSplit, UnderWildcardDirectoriesADottedLastPartBesideAFilePatternNamesFilesAndDirectories)
{
    const OrvaneTest::TempDir temp;
    const std::string logs = temp.file("logs");
    boost::filesystem::create_directories(logs + "/a/deep");
    boost::filesystem::create_directories(logs + "/b/deep");
    boost::filesystem::create_directories(logs + "/c/x.d");
    std::ofstream(logs + "/b/app.log") << "a line\n";
    std::ofstream(logs + "/b/deep/app.log") << "a line\n";
    std::string windowsLogs = "C:" + logs;
    std::replace(windowsLogs.begin(), windowsLogs.end(), '/', '\\');

    const SplitCase cases[] = {
        // A file of that name is there.
        {logs + "/*/app.log", "*.log", logs, logs + "/*/app.log", "*.log", 128 | 8, false, false,
         logs + "/*/app.log", true},
        {logs + "/*/deep/app.log", "*.log", logs, logs + "/*/deep/app.log", "*.log", 128 | 8, false, false,
         logs + "/*/deep/app.log", true},
        {windowsLogs + "\\*\\app.log", "*.log", windowsLogs, windowsLogs + "\\*\\app.log", "*.log", 128 | 8, false,
         false, windowsLogs + "\\*\\app.log", true},
        // A directory of that name, and a name no reached directory holds.
        {logs + "/*/x.d", "*.log", logs, logs + "/*/x.d", "*.log", 128 | 8, false, false, logs + "/*/x.d", true},
        {logs + "/*/other.log", "*.log", logs, logs + "/*/other.log", "*.log", 128 | 8, false, false,
         logs + "/*/other.log", true},
        // No file pattern beside it: the file name, there or not.
        {logs + "/*/app.log", "", logs, logs + "/*", "app.log", 128 | 8, false, true, logs + "/*"},
        {logs + "/*/x.d", "", logs, logs + "/*", "x.d", 128 | 8, false, true, logs + "/*"},
        // A wildcard or no dot in the last part: no file name to look for.
        {logs + "/*/*.log", "app_1.log", logs, logs + "/*", "app_1.log", 128 | 8, false, true, logs + "/*"},
        {logs + "/*/deep", "*.log", logs, logs + "/*/deep", "*.log", 128 | 8, false, false, logs + "/*/deep"},
    };
    for (const auto& c : cases) {
        expectSplit(c);
    }
}

TEST(PathSplit, FileExpressionsAndSingleFiles)
{
    FileWatchDirective plain("/var/log/app.log");
    EXPECT_EQ(plain.getFilePattern(), "app.log");
    EXPECT_TRUE(plain.isSingleFile());

    FileWatchDirective wildcard("/var/log/a?p*.log");
    EXPECT_EQ(wildcard.getFilePattern(), "a?p*.log");
    EXPECT_FALSE(wildcard.isSingleFile());
}

TEST(PathSplit, EmptyPathAndResetKeepTheBaseDirectory)
{
    FileWatchDirective directive("/var/log/app.log");
    directive.reset();
    EXPECT_EQ(directive.getBaseDirectory(), "/var/log");
    EXPECT_EQ(directive.getDirPattern(), "");
    EXPECT_EQ(directive.getFilePattern(), "");
    directive.set(1, "", "");
    EXPECT_EQ(directive.getFeatures(), 1u);
    EXPECT_EQ(directive.getDirPattern(), "");
    EXPECT_EQ(directive.getFileFilter(), "");
}

}  // namespace
