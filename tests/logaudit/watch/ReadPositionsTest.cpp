#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "logaudit/watch/ReadPositions.h"
#include "velto/platform/files/StateDirectory.h"

namespace {

using LogAudit::ReadPositions;
using LogAudit::SavedFile;
using LogAudit::SavedPositions;

SavedFile savedFile(const std::u16string& path, std::int64_t position, const std::string& pending)
{
    SavedFile file;
    file.path = path;
    file.identity.device = 64769;
    file.identity.inode = 1234567;
    file.position = position;
    file.pending = pending;
    return file;
}

void expectSame(const SavedPositions& read, const SavedPositions& written)
{
    ASSERT_EQ(read.size(), written.size());
    for (const auto& source : written) {
        const auto found = read.find(source.first);
        ASSERT_NE(found, read.end()) << source.first;
        ASSERT_EQ(found->second.size(), source.second.size());
        for (std::size_t i = 0; i < source.second.size(); ++i) {
            const SavedFile& a = found->second[i];
            const SavedFile& b = source.second[i];
            EXPECT_EQ(a.path, b.path);
            EXPECT_EQ(a.identity, b.identity);
            EXPECT_EQ(a.position, b.position);
            EXPECT_EQ(a.pending, b.pending);
            EXPECT_EQ(a.heldRecords, b.heldRecords);
            EXPECT_EQ(a.heldLeftover, b.heldLeftover);
            EXPECT_EQ(a.heldByteCount, b.heldByteCount);
        }
    }
}

TEST(ReadPositionsTest, EveryFieldReadsBackWhateverItHolds)
{
    SavedPositions positions;
    // Paths and texts with blanks, line breaks, NULs and non-ASCII characters.
    positions["s1"].push_back(savedFile(u"/var/log/a b\n.log", 42, std::string("half a\0line\r", 12)));
    SavedFile held = savedFile(u"C:\\logs\\\u00e9t\u00e9.log", 0, "");
    held.heldRecords = {"first record", "", "third\nrecord"};
    held.heldLeftover = "left";
    held.heldByteCount = 77;
    positions["s1"].push_back(held);
    positions["s2"];  // a source whose registry held no file

    const std::string text = ReadPositions::format(positions);
    std::string problem;
    expectSame(ReadPositions::parse(text, problem), positions);
    EXPECT_EQ(problem, "");

    OrvaneTest::TempDir dir;
    ReadPositions file(dir.file("positions"));
    ASSERT_TRUE(file.save(positions));
    expectSame(ReadPositions(dir.file("positions")).load(), positions);
    EXPECT_EQ(boost::filesystem::status(dir.file("positions")).permissions(), boost::filesystem::owner_read |
                                                                                     boost::filesystem::owner_write);
}

TEST(ReadPositionsTest, DamagedLinesAreSkipped)
{
    SavedPositions positions;
    positions["s1"].push_back(savedFile(u"/var/log/a.log", 42, "x"));
    const std::string good = ReadPositions::format(positions);
    const std::vector<std::string> damaged = {
        "s1 zz 1 2 3 - - 0 0",               // path not hex
        "s1 2f61 1 2 -3 - - 0 0",            // negative position
        "s1 2f61 1 2 3 - - 0 2 6161",        // fewer records than counted
        "s1 2f61 1 2 3 - - 0 1 6161 6262",   // more than counted
        "s1 2f61 1 2",                       // cut short
        "s1 2f61 1 2 3 616 - 0 0",           // odd hex
    };
    const std::string body = good.substr(0, good.rfind("end\n"));
    std::string problem;
    for (const auto& line : damaged) {
        expectSame(ReadPositions::parse(body + line + "\nend\n", problem), positions);
        EXPECT_EQ(problem, "1 lines of it could not be read") << line;
    }
    // A file cut short at a line break, and a file of another kind.
    expectSame(ReadPositions::parse(body, problem), positions);
    EXPECT_EQ(problem, "it ends early");
    EXPECT_TRUE(ReadPositions::parse("something else\n" + good.substr(good.find('\n') + 1), problem).empty());
    EXPECT_EQ(problem, "it is not a file of read positions");
    // A file written before the last line was: whole without it.
    expectSame(ReadPositions::parse("orvane-read-positions 1\n" + body.substr(body.find('\n') + 1), problem),
               positions);
    EXPECT_EQ(problem, "");
}

// One huge line in place of the sources' lines: skipped unread, counted as a line that does not read,
// so the file is damaged (its sources then read from the start) instead of naming a source of its own.
TEST(ReadPositionsTest, AHugeLineIsSkippedAndMakesTheFileDamaged)
{
    SavedPositions positions;
    positions["s1"].push_back(savedFile(u"/var/log/a.log", 42, "x"));
    const std::string good = ReadPositions::format(positions);
    const std::string body = good.substr(0, good.rfind("end\n"));
    const std::string header = good.substr(0, good.find('\n') + 1);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"one 50 MiB word", header + std::string(50u << 20, 'x') + "\nend\n"},
        {"one 10 MiB word beside a source", body + std::string(10u << 20, 'x') + "\nend\n"},
        {"a file line with a 40 MiB field", body + "s1 2f61 1 2 3 " + std::string(40u << 20, '6') + " - 0 0\nend\n"},
        {"a long uuid", body + std::string(300, 'u') + "\nend\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string problem;
        const SavedPositions read = ReadPositions::parse(c.text, problem);
        EXPECT_EQ(problem, "1 lines of it could not be read");
        EXPECT_LE(read.size(), 1u);
        if (!read.empty()) {
            expectSame(read, positions);
        }
    }
}

TEST(ReadPositionsTest, DefaultFileLivesInTheStateDirectory)
{
    SavedPositions positions;
    positions["s1"].push_back(savedFile(u"/var/log/a.log", 1, ""));
    ReadPositions file;
    EXPECT_TRUE(file.load().empty());
    ASSERT_TRUE(file.save(positions));
    EXPECT_TRUE(boost::filesystem::exists(Velto::Platform::stateDirectory() + "/logaudit/read-positions"));
    expectSame(ReadPositions().load(), positions);
}

}  // namespace
