#pragma once
// A queue's cache file: the queue's unsent events, written at shutdown and read back at the next
// start before anything is pushed. The file is directory / (prefix + targetId + ".cache"), one line
// per event:
//
//     id "|" secondId "|" text       a text with a line break: "+" id, the text escaped ("\n", "\\")
//
// An empty text names an event of the legacy shared cache file (prefix + "Event.cache") by its id.
//
// Restoring a file takes three steps, each a function of its own so that tests drive them without a
// queue:
//
//     Reader::next ──► fit ──────────────► the queue takes `restored`
//     (parse)          (the queue's room)     │ what a producer pushed out meanwhile (overflow)
//                         │ firstLeft         ▼
//                         └──────────────► keep: overflow, firstLeft and the rest of the file
//                                          replace the file; else the file is deleted
//
// Saving adds the queue's nodes behind the lines already in the file. Every write replaces the file
// as a whole (writePrivateFile), so a crash never leaves half a file.
//
// A QueueCacheFile is a short-lived value made by its queue; it runs on the thread that saves or
// restores the queues (the service thread, while no destination runs). The registry (EventCache)
// uses the static parts for the legacy shared file and for pruning stale files.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "velto/events/Event.h"

namespace Velto {

class QueueCacheFile {
public:
    // Cached nodes of the legacy shared cache file, by id.
    using LegacyMap = std::map<std::uint64_t, std::shared_ptr<EventNode>>;
    using Nodes = std::vector<std::shared_ptr<EventNode>>;

    // The longest cache line read back; a longer one is no record and is skipped without being held.
    static constexpr std::size_t maxLine = 16u << 20;

    // The three fields of a cache line.
    struct Record {
        std::uint64_t id = 0;
        std::uint64_t secondId = 0;
        std::string text;
    };

    // What a restored node is made of: a heartbeat event of this host and product for a line with a
    // text, the legacy file's event for a line without one.
    struct Origin {
        std::string host;
        std::string product;
        std::string version;
        const LegacyMap* legacy = nullptr;
    };

    // Parses a cache file into nodes, one record at a time. A line that is no record (one longer than
    // maxLine among them), or whose empty text names no legacy event, is skipped; the former are
    // counted for one summary line, so that whatever the file holds costs time in its size and memory
    // in maxLine.
    class Reader {
    public:
        enum class Next { NODE, END, FAILED };

        // `path` names the file in the log.
        Reader(std::istream& in, Origin origin, boost::filesystem::path path);

        // NODE with the next node; END at the end of the file; FAILED when the file cannot be read.
        Next next(std::shared_ptr<EventNode>& node);

        // The lines skipped so far that are no record.
        std::size_t skipped() const { return _skipped; }
        // One WARNING naming the file and the count, when lines were skipped.
        void reportSkipped() const;

    private:
        std::istream& _in;
        Origin _origin;
        boost::filesystem::path _path;
        std::string _line;
        std::size_t _skipped = 0;
    };

    // What fit took from the file.
    struct Fit {
        // The oldest records, as many as there was room for.
        Nodes restored;
        // The first record that did not fit; none when the whole file fit.
        std::shared_ptr<EventNode> firstLeft;
    };

    // The queue being restored: its free room, the step that appends the restored nodes (those a
    // producer left no room for go to `overflow`; returns the queue's size afterwards), and the step
    // that takes restored nodes out again.
    struct Target {
        std::function<std::size_t()> room;
        std::function<std::size_t(const Nodes& restored, Nodes& overflow)> take;
        std::function<void(const Nodes& restored)> drop;
    };

    // `target` is the output's describeTarget(), for the log.
    QueueCacheFile(boost::filesystem::path path, std::string target);

    // directory / (prefix + targetId + ".cache").
    static boost::filesystem::path pathFor(const boost::filesystem::path& directory, const std::string& prefix,
                                           const std::string& targetId);
    const boost::filesystem::path& path() const { return _path; }

    // ----- the steps ------------------------------------------------------------------------------
    // One line of the file, line feed included.
    static std::string formatLine(const EventNode& node);
    // The three fields of a line (without its line feed); false when the line is no record.
    static bool parseLine(const std::string& line, Record& record);
    // Whether a queued node is written to the file: not a node that was never sent, nor an empty node.
    static bool isSaved(const EventNode& node);
    // Reads up to `room` nodes into `fit.restored`, then the first one that does not fit into
    // `fit.firstLeft`. False when the reader failed.
    static bool fit(Reader& reader, std::size_t room, Fit& fit);

    // Replaces the file with `overflow`, then `firstLeft` and every node the reader still gives, all
    // written resolved. `left` counts the lines written; `readFailed` is set when the reader failed,
    // which fails the write. On failure the file is as it was.
    enum class WriteResult { OK, OPEN_FAILED, WRITE_FAILED };
    WriteResult keep(const Nodes& overflow, std::shared_ptr<EventNode> firstLeft, Reader& reader, std::size_t& left,
                     bool& readFailed, int& error) const;
    // Replaces the file with its own lines (a last line without its line feed gets one) followed by
    // the saved nodes. `written` counts the nodes written.
    WriteResult append(const Nodes& nodes, std::size_t& written, int& error) const;

    // ----- whole operations -----------------------------------------------------------------------
    // Adds the queue's nodes (`nodes`, oldest first) behind the file's lines. False when the file
    // cannot be written; the caller then keeps the nodes.
    bool save(const Nodes& nodes) const;
    // Appends the file's nodes to the target while there is room; the records that do not fit stay
    // in the file (`fileKept` is then set), otherwise the file is deleted. False when the file is
    // corrupt or unsafe, or the records that do not fit cannot be kept: nothing of it then stays in
    // the target.
    bool restore(const Origin& origin, const Target& target, bool* fileKept) const;

    // Reads the legacy shared cache file (prefix + "Event.cache") into `map`; false when it is
    // corrupt. The file is never deleted here.
    static bool loadLegacy(const boost::filesystem::path& directory, const std::string& prefix,
                           const std::string& host, const std::string& product, const std::string& version,
                           LegacyMap& map);
    // Removes every regular file of the directory itself whose extension is exactly ".cache" and
    // whose name contains the prefix, except the files in `keep`.
    static void removeStale(const boost::filesystem::path& directory, const std::string& prefix,
                            const std::set<boost::filesystem::path>& keep);

    // ----- helpers shared with the legacy file ----------------------------------------------------
    // The path in double quotes, with every double quote or backslash in it preceded by a backslash.
    static std::string quotedPath(const boost::filesystem::path& path);

    enum class NumberRead { OK, NOT_A_NUMBER, OUT_OF_RANGE };
    // Decimal with an optional "+" or "-"; "-" gives the two's complement in 64 bits. The whole text
    // must be the number.
    static NumberRead readDecimal(const std::string& text, std::uint64_t& value);
    // As the C library's unsigned conversion with automatic base: optional sign, "0x"/"0X"
    // hexadecimal, a leading "0" octal, else decimal. The whole text must be the number.
    static NumberRead readAutoBase(const std::string& text, std::uint64_t& value);

    enum class LineRead { LINE, END, TOO_LONG, FAILED };
    // Reads up to the next line feed (not stored); a last line without one counts as a line. A line
    // of more than `maxLength` bytes is read to its end without being kept (TOO_LONG), so the next
    // read starts at the next line.
    static LineRead readLine(std::istream& in, std::string& line, std::size_t maxLength);

    // Why the file must not be read, or the empty text when it may: it has to be a regular file of
    // the agent's account reached without a symbolic link and with a single link. A missing file is
    // not refused (`exists` false).
    static std::string refuseToRead(const boost::filesystem::path& path, bool& exists);

    // A text with a line break is stored with "\n" and "\\" escapes and its line's id is marked with
    // a leading "+", which every reader accepts as a sign.
    static std::string escapeText(const std::string& text);
    static std::string unescapeText(const std::string& text);

    // The content writer is handed a sink; the sink returns false once writing failed.
    using Sink = std::function<bool(const std::string&)>;
    using Filler = std::function<bool(const Sink&)>;
    // Replaces the file at `path` with what `fill` writes: the content goes to a new temporary file
    // beside it (0600, created exclusively, no symbolic link followed), which is synced and renamed
    // over `path`, and the directory is synced. On failure the temporary file is removed, `path` is
    // as it was and `error` holds the system's error number.
    static WriteResult writePrivateFile(const boost::filesystem::path& path, const Filler& fill, int& error);

private:
    boost::filesystem::path _path;
    std::string _target;
};

}  // namespace Velto
