/*
 * Checks the path rules for files, directories and bare file names against a real temporary
 * directory, and the purely textual rules for Windows and Unix root paths. A PathValidator may cut
 * the value at a wildcard, then requires an absolute path unless it wants just a file name, and
 * finally asks the file system if told to. Paths are tried in POSIX and Windows spellings that
 * must reach the same place on disk. Validators built from a path alone settle their kind on first
 * use and keep it, so tests that need a fresh decision build a new one.
 */
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/ValidationResult.h"
#include "fakes/TempDir.h"
#include "velto/validators/PathValidator.h"

namespace {

using OrvaneTest::kAccepted;
using OrvaneTest::validationResult;
using Velto::PathValidator;

// Takes its argument by value, so the caller's path stays as it was.
std::string backslashed(std::string path)
{
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

// The three ways an administrator may write the same absolute path.
std::vector<std::string> spellings(const std::string& path)
{
    // For "/t/logs" this gives "/t/logs", "\t\logs" and "C:\t\logs". The test directory has no
    // drive letter, so the validator has to turn the separators and drop the drive before it asks
    // the file system.
    return {path, backslashed(path), "C:" + backslashed(path)};
}

// Gives each test its own directory with a known content: "logs" and "logs/app.log" exist, while
// "logs/new.log" and "nowhere" are never created.
class PathValidatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        boost::filesystem::create_directories(_dir.path() / "logs");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a test looks at it.
        std::ofstream(_dir.file("logs/app.log")) << "line\n";
    }

    std::string dir() const { return _dir.file("logs"); }
    std::string file() const { return _dir.file("logs/app.log"); }
    std::string missingFile() const { return _dir.file("logs/new.log"); }
    std::string missingDir() const { return _dir.file("nowhere"); }

    OrvaneTest::TempDir _dir;
};

TEST_F(PathValidatorTest, SyntaxOnlyDirectoryRule)
{
    // The last argument, false, switches off the existence test, so the rules here work on the
    // text alone.
    PathValidator validator("", PathValidator::KIND_DIRECTORY, PathValidator::EMPTY_REJECTED, false);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "No path is specified : "},
        {"relative\\dir", "relative\\dir is not absolute, only absolute paths are supported"},
        {"relative/dir", "relative/dir is not absolute, only absolute paths are supported"},
        {".", ". is not absolute, only absolute paths are supported"},
        // Any rooted path passes without the disk being consulted.
        {"C:\\does\\not\\exist", kAccepted},
        {"D:/does/not/exist", kAccepted},
        {"C:", kAccepted},
        {"C:relative", kAccepted},
        {"\\does\\not\\exist", kAccepted},
        {"/does/not/exist", kAccepted},
        {"\\\\server\\share\\dir", kAccepted},
        {"//server/share/dir", kAccepted},
        {"C:\\bad*\\dir", kAccepted},
    };
    // The refused relative paths are quoted as typed, with their separators unchanged. The "*" in
    // a directory name passes as an ordinary character, since this validator does no wildcard
    // handling.
    for (const auto& c : cases) {
        EXPECT_EQ(validationResult(validator, c.first), c.second) << c.first;
    }
}

TEST_F(PathValidatorTest, FileKindOnTheFileSystem)
{
    PathValidator validator;  // kind file, empty accepted, existence tested
    EXPECT_EQ(validationResult(validator, ""), kAccepted);
    for (const std::string& path : spellings(file())) {
        EXPECT_EQ(validationResult(validator, path), kAccepted) << path;
    }
    for (const std::string& path : spellings(missingFile())) {
        EXPECT_EQ(validationResult(validator, path), kAccepted) << "a new file in an existing directory: " << path;
    }
    // The message repeats the path in the spelling the administrator used, not the converted one
    // that was looked up. The same holds for the messages in the following loops.
    for (const std::string& path : spellings(dir())) {
        EXPECT_EQ(validationResult(validator, path), "Invalid path, path is a directory:" + path);
    }
    for (const std::string& path : spellings(missingDir() + "/new.log")) {
        EXPECT_EQ(validationResult(validator, path), "Invalid path, parent directory for file does not exist:" + path);
    }
    // A file cannot be the parent of another file.
    const std::string underFile = file() + "/x.log";
    EXPECT_EQ(validationResult(validator, underFile),
              "Invalid path, parent directory for file does not exist:" + underFile);

    // Trailing separators, "." and ".." and bare roots have no file name. The first of these is an
    // existing directory, yet the complaint is about the name: that check comes before the file
    // system is asked.
    const std::vector<std::string> noName = {dir() + "/", backslashed(dir()) + "\\", dir() + "/.", dir() + "/..",
                                              "C:\\", "/"};
    for (const std::string& path : noName) {
        EXPECT_EQ(validationResult(validator, path), "Path does not include a file name:" + path);
    }
    EXPECT_EQ(validationResult(validator, "app.log"), "app.log is not absolute, only absolute paths are supported");
}

TEST_F(PathValidatorTest, DirectoryKindOnTheFileSystem)
{
    PathValidator required("", PathValidator::KIND_DIRECTORY, PathValidator::EMPTY_REJECTED, true);
    PathValidator optional("", PathValidator::KIND_DIRECTORY, PathValidator::EMPTY_ACCEPTED, true);
    EXPECT_EQ(validationResult(required, ""), "No path is specified : ");
    EXPECT_EQ(validationResult(optional, ""), kAccepted);
    for (const std::string& path : spellings(dir())) {
        EXPECT_EQ(validationResult(required, path), kAccepted) << path;
        // A trailing separator is fine for a directory, unlike for the file kind, where it means
        // that the name is missing.
        EXPECT_EQ(validationResult(required, path + "\\"), kAccepted) << path;
    }
    for (const std::string& path : spellings(file())) {
        EXPECT_EQ(validationResult(required, path), "Invalid path, path is a file:" + path);
    }
    for (const std::string& path : spellings(missingDir())) {
        EXPECT_EQ(validationResult(required, path), "Directory path does not exist:" + path);
    }
}

TEST_F(PathValidatorTest, AutomaticKindIsResolvedOnceAndKept)
{
    // Built from a path alone, the validator starts undecided and takes its kind from what the
    // first validated path turns out to be.
    PathValidator onDir(dir());
    EXPECT_EQ(onDir.kind(), PathValidator::KIND_FILE_OR_DIRECTORY);
    EXPECT_EQ(validationResult(onDir, dir()), kAccepted);
    EXPECT_EQ(onDir.kind(), PathValidator::KIND_DIRECTORY);
    // The resolved kind stays: a file is now refused.
    EXPECT_EQ(validationResult(onDir, file()), "Invalid path, path is a file:" + file());

    PathValidator onFile(file());
    EXPECT_EQ(validationResult(onFile, backslashed(file())), kAccepted);
    EXPECT_EQ(onFile.kind(), PathValidator::KIND_FILE);
    EXPECT_EQ(validationResult(onFile, dir()), "Invalid path, path is a directory:" + dir());

    PathValidator onMissing("");
    EXPECT_EQ(validationResult(onMissing, missingFile()), kAccepted);
    // Nothing exists at the path, but its parent does. The value is accepted and the undecided
    // kind settles on directory, not on file, even though the name looks like a file.
    EXPECT_EQ(onMissing.kind(), PathValidator::KIND_DIRECTORY);

    PathValidator onMissingParent("");
    const std::string orphan = missingDir() + "\\x.log";
    EXPECT_EQ(validationResult(onMissingParent, orphan),
              "Invalid path, parent directory for file does not exist:" + orphan);

    PathValidator empty("");
    EXPECT_EQ(validationResult(empty, ""), kAccepted);
    // An empty value says nothing about the kind, so the decision stays open for the next
    // validation.
    EXPECT_EQ(empty.kind(), PathValidator::KIND_FILE_OR_DIRECTORY);
}

// The value ends right after the first "*" found before the last separator. For "a*b\c*\x.log"
// that leaves "a*", dropping the "b" as well. The check then runs on the shortened value, and
// callers find that value stored.
TEST_F(PathValidatorTest, WildcardInTheDirectoryPartCutsTheValue)
{
    struct Case {
        std::string value;
        std::string stored;
        std::string expected;
    };
    const std::string base = backslashed(dir());
    // The last rows show the order of steps. The path under the missing directory is cut to "a*"
    // and its parent is then found missing, and "logs*\x.log" is already "logs*" when it is
    // refused as relative. Both messages quote the cut value.
    const std::vector<Case> cases = {
        {base + "\\app*\\sub\\*.log", base + "\\app*", kAccepted},
        {"C:" + base + "\\a*b\\c*\\x.log", "C:" + base + "\\a*", kAccepted},
        {dir() + "/2024*/x.log", dir() + "/2024*", kAccepted},
        // A "*" in the file name only does not cut: the pattern is a directory that need not exist.
        {base + "\\*.log", base + "\\*.log", kAccepted},
        {missingDir() + "/a*/x.log", missingDir() + "/a*",
         "Invalid path, parent directory for file does not exist:" + missingDir() + "/a*"},
        {"logs*\\x.log", "logs*", "logs* is not absolute, only absolute paths are supported"},
    };
    for (const Case& c : cases) {
        // A new validator for each row, because the kind settled by one path would be applied to
        // the next.
        PathValidator validator(c.value);
        EXPECT_EQ(validationResult(validator, c.value), c.expected) << c.value;
        EXPECT_EQ(validator.value, c.stored) << c.value;
    }

    // Without wildcards the value is left whole.
    PathValidator plain("", PathValidator::KIND_DIRECTORY, PathValidator::EMPTY_REJECTED, true);
    const std::string value = dir() + "/a*/b";
    // Here the "*" is an ordinary character, so the path is looked up as written and does not
    // exist.
    EXPECT_EQ(validationResult(plain, value), "Directory path does not exist:" + value);
    EXPECT_EQ(plain.value, value);
}

// Neither an absolute path nor an existing directory is asked for, although the existence test is
// switched on: "app.log" alone passes, and so does a file under the missing "C:\nowhere".
TEST_F(PathValidatorTest, FileNameKindNeedsOnlyALastComponent)
{
    PathValidator validator("", PathValidator::KIND_FILE_NAME, PathValidator::EMPTY_ACCEPTED, true);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", kAccepted},
        {"app.log", kAccepted},
        {"C:\\nowhere\\app.log", kAccepted},
        {"C:\\nowhere\\", "Path does not include a file name:C:\\nowhere\\"},
        {"/", "Path does not include a file name:/"},
        {"C:", "Path does not include a file name:C:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validationResult(validator, c.first), c.second) << c.first;
    }
}

TEST_F(PathValidatorTest, StatusQueryFailureIsReportedWithTheSystemText)
{
    const boost::filesystem::path loop = _dir.path() / "loop";
    // The two links point at each other, so following either never ends and the status query fails
    // with ELOOP. That is a different outcome from "not found", which has messages of its own. The
    // first link may be made before its target exists.
    boost::filesystem::create_symlink(_dir.path() / "loop2", loop);
    boost::filesystem::create_symlink(loop, _dir.path() / "loop2");
    // Taken from the system at run time, so the expected message matches the wording of the
    // platform.
    const std::string text = std::error_code(ELOOP, std::generic_category()).message();

    PathValidator directory("", PathValidator::KIND_DIRECTORY, PathValidator::EMPTY_REJECTED, true);
    EXPECT_EQ(validationResult(directory, loop.string()), "Failed validating path: " + loop.string() + " :" + text);

    PathValidator automatic(loop.string());
    EXPECT_EQ(validationResult(automatic, loop.string()), "Failed validating path: " + loop.string() + " :" + text);

    PathValidator fileKind;
    // For a file the query that fails is the one on the parent directory, but the message still
    // quotes the full path of the file.
    const std::string inside = (loop / "x.log").string();
    EXPECT_EQ(validationResult(fileKind, inside), "Failed validating path: " + inside + " :" + text);
}

// Text rules alone, so no fixture is needed. The path must start with a letter, a colon and a
// backslash; after that a "/" or a tab is let through. Reserved names are matched without regard
// to case, in any component and also with an extension, but as whole names: "LPT1.TXT" is refused,
// while "CONSOLE" and "xCON" pass. For the length, "C:\" plus 32764 characters makes 32767 and
// passes; one more is too long.
TEST(RootPathValidatorWindowsTest, SyntaxCharactersReservedNamesAndLength)
{
    Velto::RootPathValidatorWindows validator("");
    const std::string syntax = "Invalid windows path syntax";
    const std::string characters = "Invalid windows path characters";
    const std::string reserved = "Invalid windows path - reserved name";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:", syntax},
        {"C:\\", kAccepted},
        {"C:\\x", kAccepted},
        {"c:\\Program Files\\Vendor", kAccepted},
        {"C:/x", syntax},
        {"1:\\x", syntax},
        {"\\\\server\\share", syntax},
        {"", syntax},
        {"C:\\a*b", characters},
        {"C:\\a:b", characters},
        {"C:\\a<b", characters},
        {"C:\\a>b", characters},
        {"C:\\a?b", characters},
        {"C:\\a|b", characters},
        {"C:\\a\"b", characters},
        {"C:\\a/b\\c\td", kAccepted},
        {"C:\\NUL", reserved},
        {"C:\\dir\\nul\\x", reserved},
        {"C:\\dir\\LPT1.TXT", reserved},
        {"C:\\dir\\lpt1.txt", reserved},
        {"C:\\Com0", reserved},
        {"C:\\dir\\CONSOLE", kAccepted},
        {"C:\\dir\\NULL", kAccepted},
        {"C:\\dir\\xCON", kAccepted},
        {"C:\\" + std::string(32764, 'a'), kAccepted},
        {"C:\\" + std::string(32765, 'a'), "Invalid windows path length - too long"},
    };
    for (const auto& c : cases) {
        // Shows the first 40 characters at most, since the longest values would flood the output
        // of a failing test.
        EXPECT_EQ(OrvaneTest::validationResult(validator, c.first), c.second) << c.first.substr(0, 40);
    }
}

// A second "/" is required after the first component, so "/var" is refused while "/var/" and
// "/var/log" pass. Non-ASCII bytes are refused as characters. The limit counts the whole path:
// "/v/" plus 4093 characters makes 4096 and passes, 4097 does not.
TEST(RootPathValidatorUnixTest, SyntaxCharactersAndLength)
{
    Velto::RootPathValidatorUnix validator("");
    const std::string syntax = "Invalid unix path syntax";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", syntax},
        {"/var", syntax},
        {"var/log", syntax},
        {"", syntax},
        {"/var/", kAccepted},
        {"/var/log", kAccepted},
        {"/var/caf\xc3\xa9", "Invalid unix path characters"},
        {"/v/" + std::string(4093, 'a'), kAccepted},
        {"/v/" + std::string(4094, 'a'), "Invalid unix path length - too long"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrvaneTest::validationResult(validator, c.first), c.second) << c.first.substr(0, 40);
    }
}

}  // namespace
