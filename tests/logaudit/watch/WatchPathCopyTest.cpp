// The copy search of a copy-and-truncate rotation: a followed file found truncated goes on in the copy
// that holds the bytes it was read to, among every file of its directory, with rotated copies of earlier
// rounds beside it that may hold the same bytes there.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/ManualClock.h"
#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
#include "logaudit/Filter.h"
#include "logaudit/directives/WatchDirective.h"
#include "logaudit/records/WatchMatch.h"
#include "logaudit/watch/Watch.h"
#include "logaudit/watch/WatchFiles.h"
#include "logaudit/watch/WatchPath.h"
#include "velto/platform/files/FileStatus.h"

namespace {

namespace fs = boost::filesystem;

// The change time of a file in nanoseconds; 0 when there is none.
std::int64_t changeTime(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

// One source over `*.log*` in a temporary directory, polled as the driver polls it; every record
// taken is kept.
class CopySearch : public ::testing::Test {
protected:
    CopySearch()
    {
        OrvaneTest::writeFile(path(), "");
        auto directive = std::make_shared<LogAudit::WatchDirective>();
        directive->set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, "1"), LogAudit::makeLineType(0, "1"),
                       _dir.path().string(), "app.log");
        directive->setStateNumber(1);
        _files = std::make_shared<LogAudit::WatchFiles>(_time.clock());
        _files->setDirective(directive);
        _watch = std::make_shared<LogAudit::Watch>(
            _files,
            [this](const std::shared_ptr<LogAudit::WatchMatch>& match) {
                for (; const auto* accepted = match->front(); match->popFront()) {
                    _taken.emplace_back(match->textOf(*accepted));
                }
                return Velto::PushResult::Taken;
            },
            16384, true);
        EXPECT_TRUE(_watch->setup(directive));
        auto all = std::make_shared<LogAudit::Filter>();
        all->setStateNumber(1);
        _watch->setFilters({all});
    }
    ~CopySearch() override { _watch->teardown(); }

    std::string path(const std::string& name = "app.log") const { return _dir.file(name); }
    void polls(int count)
    {
        for (int i = 0; i < count; ++i) {
            _watch->poll();
        }
    }
    // What was taken of the lines that start with prefix.
    std::vector<std::string> taken(const std::string& prefix) const
    {
        std::vector<std::string> result;
        std::copy_if(_taken.begin(), _taken.end(), std::back_inserter(result),
                     [&prefix](const std::string& text) { return text.rfind(prefix, 0) == 0; });
        return result;
    }
    // Copy-and-truncate as logrotate does it: the numbered copies move up one (app.log.1 becomes
    // app.log.2, ...), or a date-named copy is made beside them; then the copy, then the truncation.
    // The copy is made once the file system's clock has moved past the newest file, so that the
    // copy is the file changed last, as it is when rotations are seconds apart.
    void copyTruncate(int round, bool numbered)
    {
        std::int64_t newest = changeTime(path());
        for (fs::directory_iterator it(_dir.path()), end; it != end; ++it) {
            newest = std::max(newest, changeTime(it->path().string()));
        }
        const std::string probe = path("clock-probe");
        for (int tries = 0; tries < 100000 && changeTime(probe) <= newest; ++tries) {
            OrvaneTest::writeFile(probe, "");
        }
        std::string copy = path("app.log-202601" + std::to_string(10 + round));
        if (numbered) {
            for (int n = round - 1; n >= 1; --n) {
                fs::rename(path("app.log." + std::to_string(n)), path("app.log." + std::to_string(n + 1)));
            }
            copy = path("app.log.1");
        }
        fs::copy_file(path(), copy);
        OrvaneTest::writeFile(path(), "");
    }

    OrvaneTest::TempDir _dir;
    OrvaneTest::ManualClock _time{std::chrono::system_clock::now()};
    std::shared_ptr<LogAudit::WatchFiles> _files;
    std::shared_ptr<LogAudit::Watch> _watch;
    std::vector<std::string> _taken;
};

std::string lines(const std::string& prefix, int first, int count)
{
    std::string text;
    for (int i = first; i < first + count; ++i) {
        text += prefix + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    }
    return text;
}

std::vector<std::string> numbered(const std::string& prefix, int count)
{
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        result.push_back(prefix + std::to_string(i) + " " + std::string(40, 'x'));
    }
    return result;
}

// Each round the file starts with the same filler (longer than the bytes compared) and is read that
// far; then new lines, and copy-and-truncate before they are read. Every earlier copy holds the same
// bytes before the read point; the copy of this round is the one changed last.
TEST_F(CopySearch, TheCopyChangedLastIsTakenAmongCopiesThatMatch)
{
    std::string fill;
    for (int i = 0; i < 80; ++i) {
        fill += std::string(99, '=') + "\n";
    }
    for (const bool numberedCopies : {false, true}) {
        SCOPED_TRACE(numberedCopies ? "numbered copies" : "date-named copies");
        for (int round = 1; round <= 6; ++round) {
            OrvaneTest::appendFile(path(), fill);
            polls(1);
            const std::string prefix = std::string(numberedCopies ? "n" : "d") + "round" + std::to_string(round) + "-";
            OrvaneTest::appendFile(path(), lines(prefix, 0, 30));
            copyTruncate(round, numberedCopies);
            polls(3);
            EXPECT_EQ(taken(prefix), numbered(prefix, 30)) << "round " << round;
        }
        for (fs::directory_iterator it(_dir.path()), end; it != end; ++it) {
            if (it->path().filename() != "app.log") {
                fs::remove(it->path());
            }
        }
    }
}

// A file that starts with a banner, copied and truncated early when little more than the banner was
// written; then a busy writer, and a second copy-and-truncate. The first copy, moved up to app.log.2
// by then, holds the banner that the read point of the first round lay behind; the second copy is the
// one that holds what was read of the file since, and is read to its end.
TEST_F(CopySearch, ASecondCopyIsFoundBesideAnEarlySmallOne)
{
    const std::string banner = "=== application 1.0 started\n=== host test\n=== log level info\n";
    OrvaneTest::appendFile(path(), banner);
    polls(1);
    OrvaneTest::appendFile(path(), lines("early-", 0, 2));
    copyTruncate(1, true);
    OrvaneTest::appendFile(path(), lines("busy-", 0, 100));
    polls(2);
    OrvaneTest::appendFile(path(), lines("busy-", 100, 200));
    copyTruncate(2, true);
    OrvaneTest::appendFile(path(), lines("after-", 0, 10));
    polls(5);
    EXPECT_EQ(taken("early-"), numbered("early-", 2));
    EXPECT_EQ(taken("busy-"), numbered("busy-", 300));
    EXPECT_EQ(taken("after-"), numbered("after-", 10));
}

// A file looked at before any of it was read (its end seen, not read), then copied and truncated and
// written again before the read: shorter than what was seen, or longer with other bytes there. The
// read goes on in the copy from the position, not in the new text as if it were the rest of the old.
TEST_F(CopySearch, AFileTruncatedAfterALookIsReadOnInTheCopyOfWhatWasSeen)
{
    for (const int after : {10, 300}) {
        SCOPED_TRACE(std::to_string(after) + " lines written after the truncation");
        const std::string seen = lines("seen-", 0, 100);
        OrvaneTest::writeFile(path(), seen);
        fs::remove(path("app.log.1"));
        const auto entry = LogAudit::WatchPath::create(Velto::Platform::queryFileStatus(path()), 0);
        ASSERT_TRUE(entry->hold());
        copyTruncate(1, true);
        OrvaneTest::appendFile(path(), lines("after-", 0, after));
        std::string buffer;
        bool again = false;
        ASSERT_EQ(entry->readNewData(buffer, again, false), seen.size());
        EXPECT_EQ(buffer, seen);
        EXPECT_TRUE(again) << "the truncated file is read from its start next";
    }
}

}  // namespace
