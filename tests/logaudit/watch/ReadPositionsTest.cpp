#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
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
            EXPECT_EQ(a.size, b.size);
            EXPECT_EQ(a.leaving, b.leaving);
            EXPECT_EQ(a.letGo, b.letGo);
            EXPECT_EQ(a.check, b.check);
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
    held.size = 1000;
    positions["s1"].push_back(held);
    // A file renamed away before it was read to its end, under the path it had, with records held.
    SavedFile left = savedFile(u"/var/log/a b\n.log", 4096, "half");
    left.identity.inode = 7654321;
    left.leaving = true;
    left.size = std::int64_t(1) << 40;
    left.heldRecords = {"one", "two"};
    left.heldLeftover = "x";
    left.heldByteCount = 8;
    left.check = 0xfedcba9876543210ULL;
    positions["s1"].push_back(left);
    // A file the source let go of: its identity, position, size and check.
    SavedFile letGo = savedFile(u"/var/log/other.log", 512, "");
    letGo.identity.inode = 42;
    letGo.size = 600;
    letGo.check = 17;
    letGo.letGo = true;
    positions["s1"].push_back(letGo);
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

// Each source's line names where it reads (its directory and file filter, any bytes); a source whose
// place is not known has its uuid alone. Files of the layout before (version 4) load, places unknown.
TEST(ReadPositionsTest, SourcesKeepTheirDirectoryAndFileFilter)
{
    SavedPositions positions;
    positions["s1"].push_back(savedFile(u"/var/log/late/app.d/x.log", 42, ""));
    positions["s1"].back().size = 50;
    positions["s2"];
    positions["s3"];
    LogAudit::SavedSources sources;
    sources["s1"] = {"/var/log/late/app.d", "*.log"};
    sources["s2"] = {"C:\\logs\\a b\n\"q\"", ""};
    const std::string text = ReadPositions::format(positions, sources);
    EXPECT_NE(text.find("\ns3\n"), std::string::npos) << text;

    std::string problem;
    LogAudit::SavedSources read;
    expectSame(ReadPositions::parse(text, problem, &read), positions);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(read, sources);

    OrvaneTest::TempDir dir;
    ASSERT_TRUE(ReadPositions(dir.file("positions")).save(positions, sources));
    ReadPositions file(dir.file("positions"));
    expectSame(file.load(), positions);
    EXPECT_EQ(file.sources(), sources);

    const std::string older = "orvane-read-positions 4\ns1\n"
                              "s1 2f7661722f6c6f672f612e6c6f67 64769 1234567 42 - - 0 - at-path - 0\ns2\nend\n";
    SavedPositions expected;
    expected["s1"].push_back(savedFile(u"/var/log/a.log", 42, ""));
    expected["s2"];
    OrvaneTest::writeFile(dir.file("positions"), older);
    expectSame(file.load(), expected);
    EXPECT_TRUE(file.sources().empty());
    EXPECT_FALSE(file.damaged()) << older;

    // Version 5 (no file let go of yet) names them.
    OrvaneTest::writeFile(dir.file("positions"),
                          "orvane-read-positions 5\ns1 2f612f62 2a2e6c6f67\n"
                          "s1 2f7661722f6c6f672f612e6c6f67 64769 1234567 42 - - 0 - at-path - 0\nend\n");
    expected.erase("s2");
    expectSame(file.load(), expected);
    EXPECT_EQ(file.sources(), (LogAudit::SavedSources{{"s1", {"/a/b", "*.log"}}}));
    EXPECT_FALSE(file.damaged());
}

TEST(ReadPositionsTest, DamagedLinesAreSkipped)
{
    SavedPositions positions;
    positions["s1"].push_back(savedFile(u"/var/log/a.log", 42, "x"));
    const std::string good = ReadPositions::format(positions);
    const std::vector<std::string> damaged = {
        "s1 zz 1 2 3 - - 0 9 left - 0",               // path not hex
        "s1 2f61 1 2 -3 - - 0 9 left - 0",            // negative position
        "s1 2f61 1 2 3 - - 0 9 left - 2 6161",        // fewer records than counted
        "s1 2f61 1 2 3 - - 0 9 left - 1 6161 6262",   // more than counted
        "s1 2f61 1 2",                                // cut short
        "s1 2f61 1 2 3 616 - 0 9 left - 0",           // odd hex
        "s1 2f61 1 2 3 - - 0 -9 left - 0",            // negative size
        "s1 2f61 1 2 3 - - 0 9 gone - 0",             // no such state
        "s1 2f61 1 2 3 - - 0 9 left 12x 0",           // a check that is no number
        "s1 2f61 1 2 3 - - 0 9 left 0",               // the older layout under the new header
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
    // Version 5 knew no file let go of.
    const std::string five = "orvane-read-positions 5\ns1\n";
    expectSame(ReadPositions::parse(five + "s1 2f61 1 2 3 - - 0 9 let-go - 0\nend\n", problem), {{"s1", {}}});
    EXPECT_EQ(problem, "1 lines of it could not be read");
}

// Going back a build reads on: while no source keeps a file it let go of, the file is written in the
// layout of version 5 (the builds before this state know no other), and version 6 only when it must
// hold one.
TEST(ReadPositionsTest, TheOldestLayoutThatHoldsThePositionsIsWritten)
{
    SavedPositions positions;
    positions["s1"].push_back(savedFile(u"/var/log/a.log", 42, "x"));
    positions["s1"].back().size = 50;
    positions["s1"].back().check = 9;
    SavedFile left = savedFile(u"/var/log/b.log", 7, "");
    left.identity.inode = 99;
    left.leaving = true;
    positions["s1"].push_back(left);
    positions["s2"];
    const LogAudit::SavedSources sources{{"s1", {"/var/log", "*.log"}}};

    const std::string five = ReadPositions::format(positions, sources);
    EXPECT_EQ(five.substr(0, five.find('\n')), "orvane-read-positions 5");
    // Read as version 5 is read: whole, nothing in it of a later layout.
    std::string problem;
    LogAudit::SavedSources read;
    expectSame(ReadPositions::parse(five, problem, &read), positions);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(read, sources);
    EXPECT_EQ(five.find(" let-go "), std::string::npos);

    SavedFile letGo = savedFile(u"/var/log/c.log", 512, "");
    letGo.identity.inode = 42;
    letGo.size = 600;
    letGo.letGo = true;
    positions["s2"].push_back(letGo);
    const std::string six = ReadPositions::format(positions, sources);
    EXPECT_EQ(six.substr(0, six.find('\n')), "orvane-read-positions 6");
    expectSame(ReadPositions::parse(six, problem), positions);
    EXPECT_EQ(problem, "");
}

// Files written before the check of the bytes before the position was kept (version 3): their records
// read back without one.
TEST(ReadPositionsTest, RecordsWithoutACheckStillLoad)
{
    const std::string text = "orvane-read-positions 3\ns1\n"
                             "s1 2f7661722f6c6f672f612e6c6f67 64769 1234567 42 78 - 0 100 left 0\nend\n";
    SavedPositions expected;
    SavedFile file = savedFile(u"/var/log/a.log", 42, "x");
    file.size = 100;
    file.leaving = true;
    expected["s1"].push_back(file);
    std::string problem;
    expectSame(ReadPositions::parse(text, problem), expected);
    EXPECT_EQ(problem, "");
}

// Files written before files that left their path were kept (version 2), and before the last line was
// (version 1): every file reads back, followed at its path, its size unknown.
TEST(ReadPositionsTest, FilesOfTheEarlierLayoutsStillLoad)
{
    const std::string lines = "s1\n"
                              "s1 2f7661722f6c6f672f612e6c6f67 64769 1234567 42 78 - 0 0\n"
                              "s1 2f7661722f6c6f672f622e6c6f67 64769 7654321 0 - 6c656674 3 2 6f6e65 74776f\n"
                              "s2\n";
    SavedPositions expected;
    expected["s1"].push_back(savedFile(u"/var/log/a.log", 42, "x"));
    SavedFile held = savedFile(u"/var/log/b.log", 0, "");
    held.identity.inode = 7654321;
    held.heldRecords = {"one", "two"};
    held.heldLeftover = "left";
    held.heldByteCount = 3;
    expected["s1"].push_back(held);
    expected["s2"];
    for (const std::string& text :
         {"orvane-read-positions 2\n" + lines + "end\n", "orvane-read-positions 1\n" + lines}) {
        SCOPED_TRACE(text);
        std::string problem;
        expectSame(ReadPositions::parse(text, problem), expected);
        EXPECT_EQ(problem, "");
        OrvaneTest::TempDir dir;
        OrvaneTest::writeFile(dir.file("positions"), text);
        ReadPositions file(dir.file("positions"));
        expectSame(file.load(), expected);
        EXPECT_FALSE(file.damaged());
    }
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
