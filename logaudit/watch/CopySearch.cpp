/*
 * Picks, from the directory of a truncated file, the file that still holds the bytes last known of
 * it, and returns it open. The caller fills in the fields, with setTruncated supplying the
 * identity and change time, and then calls find. That drops candidates by name, status and size
 * before opening them, hashes the bytes at each window's end through readBefore, and keeps the
 * highest Rank. Windows must be ordered furthest first, because a match is scored by its index.
 * The losing ranks are kept only to decide whether the choice needs a WARNING.
 */
#include "logaudit/watch/CopySearch.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "logaudit/watch/WatchFiles.h"
#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/platform/files/Process.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg("---");

std::u16string nameOf(const std::u16string& path)
{
    // Either separator ends the directory part, and a path that ends in one gives an empty name.
    const std::size_t slash = path.find_last_of(u"/\\");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// How a candidate ranks (see the header); further is windows.size() less the index of the furthest
// window held.
struct Rank {
    bool named = false;
    // Not written after the truncated file last changed.
    bool before = false;
    std::int64_t changed = 0;
    // With three windows, a match at index 0 gives 3 and one at index 2 gives 1; 0 means that no
    // window matched.
    std::size_t further = 0;
    std::size_t held = 0;
    std::uint64_t size = 0;
    // Of another name, and written after the truncated file last changed: perhaps a twin still written to.
    bool late() const { return !named && !before; }
    bool operator<(const Rank& other) const
    {
        // The fields are compared in this order, so a later one counts only when all before it are
        // equal: a named file beats an unnamed one whatever their times.
        return std::tie(named, before, changed, further, held, size) <
               std::tie(other.named, other.before, other.changed, other.further, other.held, other.size);
    }
};

}  // namespace

bool nameMadeFrom(const std::u16string& path, const std::u16string& followed)
{
    const std::u16string name = nameOf(path);
    const std::u16string followedName = nameOf(followed);
    // An empty followed name would be a prefix of every name, and a file's own name is no copy's
    // name.
    if (followedName.empty() || name == followedName) {
        return false;
    }
    // No separator is asked for here: for app.log, both app.log.1 and app.log2 pass.
    if (name.size() > followedName.size() && name.compare(0, followedName.size(), followedName) == 0) {
        return true;
    }
    // A leading dot does not start an extension: .log is its own stem, as an empty stem would
    // match too much.
    const std::size_t dot = followedName.rfind(u'.');
    const std::u16string stem = dot == std::u16string::npos || dot == 0 ? followedName : followedName.substr(0, dot);
    // Something must follow the separator, and the length test also keeps the index in range. For
    // the stem app, app.1.log passes, while "app." is too short and apple.log has no separator
    // after the stem.
    return name.size() > stem.size() + 1 && name.compare(0, stem.size(), stem) == 0 &&
           std::u16string(u".-_").find(name[stem.size()]) != std::u16string::npos;
}

bool CopySearch::readBefore(Velto::Platform::ReadOnlyFile& file, std::int64_t end, std::string& bytes)
{
    // An end of 10000 reads 4096 bytes from offset 5904; an end of 100 reads 100 bytes from offset
    // 0.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end, WINDOW_LENGTH));
    bytes.resize(want);
    int error = 0;
    // A short read counts as failure, so a hash is never taken over fewer bytes than the window
    // covers. An end of 0 fails without a read.
    return want > 0 &&
           file.readAt(static_cast<std::uint64_t>(end) - want, &bytes[0], want, error) == static_cast<std::int64_t>(want);
}

void CopySearch::setTruncated(const Velto::Platform::ReadOnlyFile& file)
{
    truncated = file.identity();
    std::uint64_t size = 0;
    int error = 0;
    if (!file.size(size, truncatedChanged, error)) {
        // Every write time then compares as not later, so Rank::before is true for all candidates
        // and no longer separates them.
        truncatedChanged = INT64_MAX;
    }
}

CopySearch::Found CopySearch::find() const
{
    Found found;
    const std::u16string directory = directoryOf(path);
    // These checks guard what follows: the separator is read from path just past the directory,
    // and the first window is used without a further test.
    if (directory.empty() || directory.size() >= path.size() || windows.empty() || hash == nullptr) {
        return found;
    }
    std::u16string prefix = directory;
    if (prefix.back() != u'/' && prefix.back() != u'\\') {
        // The separator is copied from path, so candidates are spelled the way the followed path
        // is.
        prefix += path[directory.size()];
    }
    std::vector<Velto::Platform::DirectoryEntry> entries;
    std::error_code listError;
    if (!Velto::Platform::listDirectory(Velto::utf16ToUtf8(directory), entries, listError)) {
        return found;
    }
    // The smallest window end: a file shorter than this cannot hold any window.
    std::int64_t nearest = windows.front().end;
    for (const Window& window : windows) {
        nearest = std::min(nearest, window.end);
    }
    // The truncation is seen now: a file of another name written later is still written to.
    const std::int64_t seen = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    Rank bestRank;
    std::vector<Rank> others;
    for (const auto& entry : entries) {
        const std::u16string candidate = prefix + Velto::utf8ToUtf16(entry.name);
        const Velto::FileStatus status = Velto::Platform::queryFileStatus(candidate);
        if (entry.symbolicLink || status.error || !status.regularFile || status.identity == truncated ||
            status.size == Velto::FileStatus::UNKNOWN_SIZE) {
            continue;
        }
        Rank rank;
        rank.named = nameMadeFrom(candidate, path);
        // A copy holds what was read; one of another name must hold more, or it is no better than none.
        const std::int64_t least = rank.named ? std::max(nearest, readEnd) : std::max(nearest, readEnd + 1);
        // With nearest at 4096 and readEnd at 5000, a named file needs 5000 bytes and any other
        // 5001. This runs before the open, so files ruled out here cost no descriptor.
        if (static_cast<std::int64_t>(status.size) < least || (followed && followed(status.identity))) {
            continue;
        }
        int error = 0;
        auto copy = Velto::Platform::ReadOnlyFile::open(Velto::utf16ToUtf8(candidate), error,
                                                        WatchPath::KEEP_FREE_DESCRIPTORS);
        std::int64_t written = 0;
        // The name may have passed to another file since the status was taken, so the identity is
        // compared again on the open file. Size and times now come from that file too, and the
        // ranking uses these.
        if (!copy || copy->identity() != status.identity || !copy->size(rank.size, rank.changed, error) ||
            !copy->lastWritten(written, error) || (!rank.named && written > seen)) {
            continue;
        }
        rank.before = written <= truncatedChanged;
        std::string bytes;
        // The loop goes on after a match because held counts every window that matches. If only
        // the second of two matches, further is 1 and held is 1.
        for (std::size_t i = 0; i < windows.size(); ++i) {
            // The size is tested first, so a window that ends beyond the file is not read.
            if (static_cast<std::int64_t>(rank.size) >= windows[i].end && readBefore(*copy, windows[i].end, bytes) &&
                hash(bytes) == windows[i].hash) {
                rank.further = std::max(rank.further, windows.size() - i);
                ++rank.held;
            }
        }
        if (rank.further == 0) {
            continue;
        }
        // The comparison is strict, so of two equal ranks the one listed first stays.
        if (!found.file || bestRank < rank) {
            if (found.file) {
                // The displaced best joins the others, so the list ends up with every matching
                // candidate except the one taken.
                others.push_back(bestRank);
            }
            // Assigning here releases the file held before, so only the best candidate stays open
            // between rounds.
            found.file = std::move(copy);
            found.path = candidate;
            found.size = static_cast<std::int64_t>(rank.size);
            found.named = rank.named;
            bestRank = rank;
        } else {
            others.push_back(rank);
        }
    }
    if (!found.file) {
        return found;
    }
    // Others that hold the bytes as far as the one taken cannot be told from it by their bytes (nor by
    // their time, when it was late too): the one taken is said, so that a wrong choice can be seen.
    const auto alikeTaken = [&bestRank](const Rank& other) {
        return other.further >= bestRank.further && (!other.late() || bestRank.late());
    };
    const auto alike = static_cast<std::size_t>(std::count_if(others.begin(), others.end(), alikeTaken));
    if (alike != 0) {
        // The name explains the choice only when no other named file reaches as far; otherwise the
        // message gives the time as the reason.
        const bool byName = bestRank.named && std::none_of(others.begin(), others.end(), [&bestRank](const Rank& other) {
                                return other.further >= bestRank.further && other.named;
                            });
        VELTO_LOG(lg, WARNING) << "Log file " << Velto::utf16ToUtf8(path) << " was truncated" << when << ", and "
                               << alike + 1
                               << " files of its directory hold the bytes last known of it: what was not read is "
                                  "read from "
                               << Velto::utf16ToUtf8(found.path)
                               << (byName ? ", whose name is made from its name"
                                          : bestRank.before
                                              ? ", the one changed last that was not written after the truncation"
                                              : ", the one changed last")
                               << ", and the other" << (alike == 1 ? " is" : "s are") << " not read";
    }
    return found;
}

}  // namespace LogAudit
