#pragma once
// The search for the copy that a copy-and-truncate made of a followed file: one rule for the watch
// while the agent runs (a truncation seen by a look or a read) and for a start after a stop (a file
// truncated while the agent was stopped).
//
// The copy may have any name by now (app.log.1, app.log-20261215, app.1.log, saved.copy) and may have
// been renamed again since, so every file of the followed file's directory is asked whether it holds
// the bytes last known of the file (a window: the hash of the bytes that end at a known point). What
// rules a file out:
// - it is the truncated file itself, or a file a source follows (a log of its own);
// - it does not hold a window, or, of another name than the followed file's, it ends where the read
//   ended (a copy of that name would hold nothing more to read);
// - of another name than the followed file's, it was written after the search (when the truncation is
//   seen): it is still written to. A name made from the followed file's (see nameMadeFrom) is not ruled
//   out so.
// A name made from the followed file's wins over every file of another name, even when it ends where
// the read ended and holds nothing more: while the real copy is there, a file of another name that
// holds the same bytes is a log written alike (a twin), not the copy. Then a file not written after the
// truncated file last changed (its truncation or a later write) wins over one written after it: that
// one may be a twin still written to. It is a candidate all the same, as the times of two files are not
// ordered to the tick: a file's time may come from a clock that lags the exact time another file got,
// and a copy made just before the truncation may carry a time some milliseconds after it. Then the
// file changed last (the copies of earlier rounds of a file whose lines are all alike hold the same
// bytes), then the furthest window held, how many, and the size. When other files hold the bytes as
// far as the one taken, a WARNING names the one taken and why.
//
// A plain value built by its caller and asked once, on the caller's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velto/platform/files/FileStatus.h"
#include "velto/platform/files/ReadOnlyFile.h"

namespace LogAudit {

// Whether the name of path is made from the name of followed the way rotations name copies: the
// followed name with something after it (app.log.1, app.log-20261215), or its stem followed by a
// separator (app.1.log, app-20261215.log). A file of another name that holds the same bytes (a log
// written twice, to two files) is a worse candidate for the copy.
bool nameMadeFrom(const std::u16string& path, const std::u16string& followed);

struct CopySearch {
    // A point of the followed file whose bytes before it are known: the hash of the WINDOW_LENGTH
    // bytes (fewer near the start) that end there.
    struct Window {
        std::int64_t end = -1;
        std::uint64_t hash = 0;
    };
    typedef std::uint64_t (*Hash)(std::string_view bytes);
    typedef std::function<bool(const Velto::FileIdentity&)> FollowedTest;

    // The bytes a window covers at most.
    static constexpr std::int64_t WINDOW_LENGTH = 4096;

    // The followed path; the copy is looked for in its directory.
    std::u16string path;
    // The truncated file, and its change time (of ReadOnlyFile::size; none known: the largest value,
    // and no file ranks below another by its time); see setTruncated.
    Velto::FileIdentity truncated;
    std::int64_t truncatedChanged = INT64_MAX;
    // The windows known of the file, furthest first, and how their bytes were hashed.
    std::vector<Window> windows;
    Hash hash = nullptr;
    // Where the read of the file ended (the records read and not yet taken included).
    std::int64_t readEnd = 0;
    // Files some source follows; none when unset.
    FollowedTest followed;
    // For the WARNING: when the truncation was made (empty while running, " while the agent was
    // stopped" after a stop).
    std::string when;

    struct Found {
        std::unique_ptr<Velto::Platform::ReadOnlyFile> file;
        std::u16string path;
        // The copy's size when it was taken (it is read that far, never beyond).
        std::int64_t size = 0;
        // Its name is made from the followed file's.
        bool named = false;
    };
    // Takes the truncated file's identity and change time from the open file.
    void setTruncated(const Velto::Platform::ReadOnlyFile& file);
    // The copy, opened; an empty file when none is found.
    Found find() const;

    // The bytes of a file in [end - WINDOW_LENGTH, end), fewer near its start; false when they cannot
    // all be read.
    static bool readBefore(Velto::Platform::ReadOnlyFile& file, std::int64_t end, std::string& bytes);
};

}  // namespace LogAudit
