// The file source: reading and writing settings documents in real files, its error texts, the mode
// of what it writes, and that a failed write never loses the old document.
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/DocumentTestFacts.h"
#include "fakes/MemorySettingsSource.h"
#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
#include "fakes/TestSettingsStore.h"
#include "velto/documents/AgentINFConfigFormatter.h"
#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/documents/FileSource.h"
#include "velto/base/Log.h"

namespace pt = boost::property_tree;
namespace fs = boost::filesystem;
using OrvaneTest::at;

namespace {

const char CreateMessage[] = "File does not exist, attempting to create.";

constexpr auto& slurp = OrvaneTest::readFile;

// The stream closes at the end of the function, so the text is in the file before the test goes
// on.
void spill(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// lstat looks at the path itself, so a symbolic link would show its own mode and not that of its
// target. The mask keeps the permission bits together with setuid, setgid and sticky.
unsigned modeOf(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &status)) << path;
    return status.st_mode & 07777;
}

// The long value also serves as a marker: the test of a new document searches the log messages for
// it, and none may contain it.
pt::ptree settings()
{
    pt::ptree tree;
    tree.put(at("Config.AgentLog"), "3");
    tree.put(at("KOV.KOV1AuthKey"), "00112233445566778899aabbccddeeff");
    return tree;
}

// The iterator skips "." and "..", so a count of 1 after a write means that the document stands
// alone and no temporary file was left beside it.
std::size_t entriesIn(const fs::path& directory)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

// Restores the process umask when a test changed it.
class UmaskGuard {
public:
    // umask returns the previous mask while setting the new one. The mask belongs to the whole
    // process, so without the destructor it would carry over into later tests, even after an
    // assertion that returns early.
    explicit UmaskGuard(mode_t mask) : _old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(_old); }

private:
    mode_t _old;
};

// Takes what it is given to read, up to a little beyond the file source's bound, and remembers how
// much that was.
class SizingFormatter : public Velto::Formatter {
public:
    void write(const pt::ptree&, std::ostream&) override {}
    // The loop stops at the end of the stream or once the size has passed the bound, so even an
    // endless device cannot hang the test. At exactly 16 MiB, 256 reads of 64 KiB leave the size
    // equal to the bound; the condition still holds, and one further read gets nothing and ends
    // the loop.
    void read(pt::ptree&, std::istream& stream) override
    {
        ++calls;
        std::vector<char> buffer(1 << 16);
        size = 0;
        while (size <= Velto::FileSource::MaxDocumentSize) {
            stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            if (stream.gcount() == 0) {
                break;
            }
            size += static_cast<std::size_t>(stream.gcount());
        }
    }

    int calls = 0;
    std::size_t size = 0;
};

}  // namespace

TEST(FileSource, OnlyARegularFileOfBoundedSizeIsRead)
{
    OrvaneTest::TempDir dir;
    fs::create_directory(dir.file("directory"));
    // The link checks that the decision rests on what the path leads to: a link to a device is
    // refused just like the device.
    fs::create_symlink("/dev/zero", dir.file("zero-link"));
    {
        std::ofstream(dir.file("huge")).close();
    }
    // Growing the empty file sets its size without writing the content; the added range reads as
    // zero bytes.
    fs::resize_file(dir.file("huge"), Velto::FileSource::MaxDocumentSize + 1);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("directory"), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir.file("zero-link"), "not a regular file"},
        {dir.file("huge"), "larger than 16 MiB"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        SizingFormatter formatter;
        Velto::FileSource source(path, formatter);
        pt::ptree tree;
        try {
            source.read(tree, Velto::SettingsSource::ReadAll);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ("Error reading configuration file:" + path + " (" + reason + ")", std::string(e.what()));
        }
        // The formatter was never called, so the refusal comes before any content is handed over.
        EXPECT_EQ(0, formatter.calls);
    }

    // The bound itself is read, and whole.
    fs::resize_file(dir.file("huge"), Velto::FileSource::MaxDocumentSize);
    SizingFormatter formatter;
    Velto::FileSource source(dir.file("huge"), formatter);
    pt::ptree tree;
    EXPECT_TRUE(source.read(tree, Velto::SettingsSource::ReadAll));
    EXPECT_EQ(1, formatter.calls);
    // The bound is inclusive: a file of exactly this size is passed on to its last byte, while one
    // byte more was refused above.
    EXPECT_EQ(Velto::FileSource::MaxDocumentSize, formatter.size);
}

TEST(FileSource, DescribesAndTellsWhetherTheFileExists)
{
    OrvaneTest::TempDir dir;
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    Velto::FileSource source(dir.file("settings.json"), formatter);
    EXPECT_EQ("FileSource:" + dir.file("settings.json"), source.describe());
    EXPECT_TRUE(source.isWritable());
    EXPECT_FALSE(source.exists());
    spill(dir.file("settings.json"), "{}");
    // The same source object now answers differently, so the file is looked up on each call and
    // not once at construction.
    EXPECT_TRUE(source.exists());
}

TEST(FileSource, MissingFileCannotBeRead)
{
    OrvaneTest::TempDir dir;
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    Velto::FileSource source(dir.file("missing.json"), formatter);
    pt::ptree tree;
    try {
        source.read(tree, Velto::SettingsSource::ReadAll);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // A file that cannot be opened is reported as "Error opening" with the system's reason,
        // while one refused for its kind or size is reported as "Error reading".
        EXPECT_EQ("Error opening configuration file:" + dir.file("missing.json") + " (No such file or directory)",
                  std::string(e.what()));
    }
}

TEST(FileSource, WritesANewDocumentPrivately)
{
    OrvaneTest::TempDir dir;
    // With a mask of 0 nothing is taken away from the requested mode, so the 0600 checked below
    // has to come from the file source itself.
    UmaskGuard mask(0);
    OrvaneTest::CryptoTestLog log;
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    const std::string path = dir.file("export.json");
    Velto::FileSource source(path, formatter);

    ASSERT_TRUE(source.write(settings()));

    EXPECT_EQ(0600u, modeOf(path));
    std::ostringstream expected;
    formatter.write(settings(), expected);
    EXPECT_EQ(expected.str(), slurp(path));
    EXPECT_EQ(1u, entriesIn(dir.path()));

    int created = 0;
    // Other records are allowed, but the creation message must appear exactly once and no message
    // may contain the marker value from settings().
    for (const auto& record : log.records()) {
        if (record.message == CreateMessage) {
            ++created;
            EXPECT_EQ(static_cast<int>(Velto::DEBUG), record.severity);
            EXPECT_EQ("---", record.channel);
        }
        EXPECT_EQ(std::string::npos, record.message.find("00112233445566778899aabbccddeeff"));
    }
    EXPECT_EQ(1, created);
}

TEST(FileSource, ReplacesAnExistingDocumentAndMakesItPrivate)
{
    OrvaneTest::TempDir dir;
    OrvaneTest::CryptoTestLog log;
    const std::string path = dir.file("export.inf");
    spill(path, "old document\n");
    // The mode is set explicitly so that the test does not depend on the umask. The 0644 must not
    // carry over to the new document.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));

    Velto::AgentINFConfigFormatter formatter(OrvaneTest::documentFacts(), "LocalSystem", "");
    Velto::FileSource source(path, formatter);
    ASSERT_TRUE(source.write(settings()));

    EXPECT_EQ(0600u, modeOf(path));
    EXPECT_EQ(0u, slurp(path).find("[Setup]\nLang=default\n"));
    // The creation message belongs to a missing file only; replacing an existing one does not log
    // it.
    EXPECT_FALSE(log.contains(CreateMessage));
    EXPECT_EQ(1u, entriesIn(dir.path()));
}

TEST(FileSource, ReplacesASymbolicLinkInsteadOfWritingThroughIt)
{
    OrvaneTest::TempDir dir;
    const std::string victim = dir.file("victim.txt");
    spill(victim, "not yours\n");
    const std::string path = dir.file("export.json");
    // Opening the path for writing in the usual way would follow this link and overwrite the
    // victim. Afterwards the path must be a regular file of its own and the victim unchanged.
    fs::create_symlink(victim, path);

    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    Velto::FileSource source(path, formatter);
    ASSERT_TRUE(source.write(settings()));

    EXPECT_EQ("not yours\n", slurp(victim));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(0600u, modeOf(path));
    EXPECT_EQ(0u, slurp(path).find("{\n    \"APIVersion\": \"2\""));
}

TEST(FileSource, FailedWriteKeepsTheOldDocument)
{
    OrvaneTest::TempDir dir;
    const std::string path = dir.file("export.json");
    spill(path, "old document\n");
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    Velto::FileSource source(path, formatter);

    // The formatter refuses the tree: its error passes through unchanged.
    pt::ptree mixed = settings();
    // A section with both text and children cannot be written as JSON, so the failure happens
    // while formatting, before the old document may be touched.
    mixed.get_child("Config").data() = "value beside children";
    EXPECT_THROW(source.write(mixed), Velto::FormatterException);
    EXPECT_EQ("old document\n", slurp(path));
    EXPECT_EQ(1u, entriesIn(dir.path()));
}

TEST(FileSource, DiskErrorWhileWritingKeepsTheOldDocument)
{
    OrvaneTest::TempDir dir;
    const std::string path = dir.file("export.json");
    spill(path, "old document\n");
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    Velto::FileSource source(path, formatter);

    // A file-size limit below the document's size makes the write itself fail (EFBIG).
    struct rlimit before {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &before));
    // By default SIGXFSZ ends the process when a write passes the limit. When it is ignored, the
    // write returns EFBIG instead, which is the error under test.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = before;
    // Only the soft limit is lowered, so the process may raise it again afterwards. The document
    // is longer than 64 bytes, so it cannot be written whole.
    limit.rlim_cur = 64;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limit));
    // The text is kept and compared only after the limit is back. A check made inside the limited
    // stretch could fail to write its own report, and an early return would leave the limit in
    // force for later tests.
    std::string error;
    try {
        source.write(settings());
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ("Error writing configuration file:" + path + " (File too large)", error);
    EXPECT_EQ("old document\n", slurp(path));
    EXPECT_EQ(1u, entriesIn(dir.path()));
}

TEST(FileSource, DocumentThatCannotBePutInPlaceIsAnError)
{
    OrvaneTest::TempDir dir;
    const std::string path = dir.file("taken");
    // The target is a directory that is not empty, so a file cannot take its place. The error is a
    // writing error, since it concerns putting the document in place, and neither the directory's
    // content nor a stray temporary file may show a trace of the attempt.
    fs::create_directory(path);
    spill(dir.file("taken/inside"), "kept\n");
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    Velto::FileSource source(path, formatter);
    try {
        source.write(settings());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Error writing configuration file:" + path + " (Is a directory)", std::string(e.what()));
    }
    EXPECT_EQ("kept\n", slurp(dir.file("taken/inside")));
    EXPECT_EQ(1u, entriesIn(dir.path()));
}

TEST(FileSource, DocumentInAMissingDirectoryCannotBeCreated)
{
    OrvaneTest::TempDir dir;
    // The parent directory does not exist and is not created on demand, so the failure is reported
    // as one of opening.
    const std::string path = dir.file("absent/export.json");
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    Velto::FileSource source(path, formatter);
    try {
        source.write(settings());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Error opening configuration file:" + path + " (No such file or directory)",
                  std::string(e.what()));
    }
}

TEST(FileSource, ReadsWhatItWroteAndPassesFormatterErrorsThrough)
{
    OrvaneTest::TempDir dir;
    const std::string path = dir.file("export.json");
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    Velto::FileSource source(path, formatter);
    ASSERT_TRUE(source.write(settings()));

    pt::ptree tree;
    // Reading for comparison yields the same tree as the full read does elsewhere.
    ASSERT_TRUE(source.read(tree, Velto::SettingsSource::ReadForComparison));
    EXPECT_EQ(settings(), tree);

    // The file is rewritten behind the source's back, and the next read sees the new content. As
    // INF text it is no JSON, and the formatter's own exception arrives without being turned into
    // a file error.
    spill(path, "[Config]\r\nAgentLog=3\r\n");
    pt::ptree untouched;
    untouched.put("a", "b");
    EXPECT_THROW(source.read(untouched, Velto::SettingsSource::ReadAll), Velto::FormatterException);
    EXPECT_EQ("b", untouched.get<std::string>("a"));

    // The same file is an INF document.
    Velto::AgentINFConfigFormatter inf(OrvaneTest::documentFacts(), "", "");
    Velto::FileSource infSource(path, inf);
    // The tree still holds the settings from the JSON read. Only AgentLog may remain, so the read
    // replaces the content, and the value must come without the carriage return of its line.
    ASSERT_TRUE(infSource.read(tree, Velto::SettingsSource::ReadAll));
    pt::ptree expected;
    expected.put(at("Config.AgentLog"), "3");
    EXPECT_EQ(expected, tree);
}

TEST(FileSource, ExportAndImportThroughTheStore)
{
    OrvaneTest::TempDir dir;
    const std::string path = dir.file("export.json");
    Velto::AgentJSONConfigFormatter formatter(OrvaneTest::documentFacts());
    Velto::FileSource file(path, formatter);

    // Settings pass from the local source through one store into the file, then through a second
    // store into an empty target. The two stores share nothing but the file.
    OrvaneTest::TestSettingsStore exporting;
    OrvaneTest::MemorySettingsSource local(true, "LR");
    local.tree = settings();
    exporting.addSource(1, &local, "LR", 5000);
    ASSERT_TRUE(exporting.load(0));
    ASSERT_TRUE(exporting.exportTo(file));
    EXPECT_EQ(0600u, modeOf(path));

    OrvaneTest::TestSettingsStore importing;
    OrvaneTest::MemorySettingsSource target(true, "LR");
    importing.addSource(1, &target, "LR", 5000);
    ASSERT_TRUE(importing.load(0));
    ASSERT_TRUE(importing.importFrom(file, true, false));
    // The target is checked after save, the step meant to carry the imported values from the store
    // to its source.
    ASSERT_TRUE(importing.save());
    EXPECT_EQ("3", target.tree.get<std::string>(at("Config.AgentLog")));
    EXPECT_EQ("00112233445566778899aabbccddeeff", target.tree.get<std::string>(at("KOV.KOV1AuthKey")));

    // A file that is not there is a failed import, never a silent success.
    Velto::FileSource missing(dir.file("missing.json"), formatter);
    EXPECT_THROW(importing.importFrom(missing, true, false), std::runtime_error);
}
