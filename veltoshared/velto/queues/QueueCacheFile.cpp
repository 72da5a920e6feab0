/*
 * Turns queue nodes into lines of a cache file and back. save puts the nodes behind the lines the
 * file already holds. restore reads records through a Reader, hands as many as fit to the queue
 * through the Target callbacks, and then either rewrites the file with the rest or deletes it. New
 * content is gathered in memory before it goes to the platform's writer, so a file can be read
 * while its replacement is built. loadLegacy fills a map by id that the Reader consults for
 * records without text, so it has to run before restore; removeStale deletes cache files that are
 * not listed.
 */
#include "velto/queues/QueueCacheFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/events/HeartBeatEvent.h"
#include "velto/platform/files/PrivateFile.h"

namespace Velto {

namespace fs = boost::filesystem;

namespace {

log::Logger lg("---");

// The second id of a node that was never handed to a destination.
constexpr std::uint64_t kNeverWritten = ~std::uint64_t(0);

}  // namespace

QueueCacheFile::QueueCacheFile(fs::path path, std::string target) : _path(std::move(path)), _target(std::move(target))
{
}

fs::path QueueCacheFile::pathFor(const fs::path& directory, const std::string& prefix, const std::string& targetId)
{
    // removeStale finds its candidates by this prefix and extension, so the two have to change
    // together.
    return directory / (prefix + targetId + ".cache");
}

// ----- the steps --------------------------------------------------------------------------------

std::string QueueCacheFile::formatLine(const EventNode& node)
{
    // A line break inside the text would end the record early, so such a text is escaped and
    // marked with a leading "+". Node 7 with secondId 0 and the text a, line break, b becomes
    // +7|0|a\nb, with the break written as a backslash and an n. Other texts are written
    // unchanged, backslashes included.
    std::string text = node.event ? node.event->toRawString() : std::string();
    std::string line;
    if (text.find('\n') != std::string::npos) {
        line = "+" + std::to_string(node.id) + "|" + std::to_string(node.secondId) + "|" + escapeText(text);
    } else {
        line = std::to_string(node.id) + "|" + std::to_string(node.secondId) + "|" + text;
    }
    line += '\n';
    return line;
}

bool QueueCacheFile::parseLine(const std::string& line, Record& record)
{
    // Only the first two bars separate fields, so the text may contain bars itself: 12|34|a|b
    // gives id 12, secondId 34 and the text a|b. A line without a second bar, such as 12|34, is a
    // record with an empty text; 12| is refused.
    const auto first = line.find('|');
    if (first == std::string::npos || first + 1 >= line.size()) {
        return false;
    }
    auto second = line.find('|', first + 1);
    const std::string idField = line.substr(0, first);
    const std::string secondField =
        line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    // On failure the record may already hold a new id, so callers must not use it after false.
    if (readDecimal(idField, record.id) != NumberRead::OK ||
        readDecimal(secondField, record.secondId) != NumberRead::OK) {
        return false;
    }
    record.text = second == std::string::npos ? std::string() : line.substr(second + 1);
    // readDecimal took the "+" as a sign, so the id is the same with or without it; here it tells
    // that the text was escaped. Unescaping an unmarked text would damage its backslashes.
    if (!idField.empty() && idField[0] == '+') {
        record.text = unescapeText(record.text);
    }
    return true;
}

bool QueueCacheFile::isSaved(const EventNode& node)
{
    // Leaves out nodes that were never handed to a destination and nodes whose event has been
    // released (secondId 0 and no event). A node with secondId 0 that still has its event is
    // saved.
    return node.secondId != kNeverWritten && !(node.secondId == 0 && !node.event);
}

QueueCacheFile::Reader::Reader(std::istream& in, Origin origin, fs::path path)
    : _in(in), _origin(std::move(origin)), _path(std::move(path))
{
}

QueueCacheFile::Reader::Next QueueCacheFile::Reader::next(std::shared_ptr<EventNode>& node)
{
    // Goes on until a line yields a node or the input ends. On END and FAILED the caller's node is
    // left as it was, and keep relies on that to end its loop.
    for (;;) {
        const auto r = readLine(_in, _line, maxLine);
        if (r == LineRead::END) {
            return Next::END;
        }
        if (r == LineRead::FAILED) {
            return Next::FAILED;
        }
        Record record;
        // One damaged or over-long line costs just that line; the records behind it are still
        // read.
        if (r == LineRead::TOO_LONG || !parseLine(_line, record)) {
            ++_skipped;
            continue;
        }
        if (!record.text.empty()) {
            auto event = std::make_shared<HeartBeatEvent>(_origin.host, "HeartBeat", _origin.product,
                                                          _origin.version, record.text);
            // Takes over the saved id and secondId instead of drawing new ones, so the node can be
            // written back to the file unchanged.
            node = std::make_shared<EventNode>(std::move(event), record.id);
            node->secondId = record.secondId;
            node->queued = 1;
            return Next::NODE;
        }
        // A record without text refers to an event in the legacy map. If there is no map, or the
        // id is not in it, the record is passed over without being counted as skipped.
        if (_origin.legacy == nullptr) {
            continue;
        }
        const auto found = _origin.legacy->find(record.id);
        // The node comes from the map as a whole, with its own secondId; the one in this record is
        // not used.
        if (found != _origin.legacy->end() && found->second) {
            // A node of its own: the legacy map may name the same event twice.
            node = std::make_shared<EventNode>(*found->second);
            return Next::NODE;
        }
    }
}

void QueueCacheFile::Reader::reportSkipped() const
{
    // The count grows while lines are read, so this is called after the last read.
    if (_skipped > 0) {
        VELTO_LOG(lg, WARNING) << "Queue: Skipped " << _skipped << " line(s) of cache file " << quotedPath(_path)
                               << " that are no cache record";
    }
}

bool QueueCacheFile::fit(Reader& reader, std::size_t room, Fit& fit)
{
    for (;;) {
        std::shared_ptr<EventNode> node;
        const auto r = reader.next(node);
        if (r == Reader::Next::FAILED) {
            return false;
        }
        if (r == Reader::Next::END) {
            return true;
        }
        // Reads one record past the room to learn whether anything is left. With room for 2 and 3
        // records, two are restored, the third becomes firstLeft and the reader stands behind it.
        // With exactly 2 records the end is reached and firstLeft stays null.
        if (fit.restored.size() < room) {
            fit.restored.push_back(std::move(node));
        } else {
            fit.firstLeft = std::move(node);
            return true;
        }
    }
}

QueueCacheFile::WriteResult QueueCacheFile::keep(const Nodes& overflow, std::shared_ptr<EventNode> firstLeft,
                                                 Reader& reader, std::size_t& left, bool& readFailed,
                                                 int& error) const
{
    left = 0;
    readFailed = false;
    // The old file is still being read while the filler runs; that works because nothing is
    // written until the filler has returned true. The filler moves firstLeft out, so it can run
    // just once.
    return writePrivateFile(
        _path,
        [&](const Sink& sink) {
            // The overflow nodes were read before firstLeft, so writing them first keeps the file
            // in its old order.
            for (const auto& node : overflow) {
                if (!sink(formatLine(*node))) {
                    return false;
                }
                ++left;
            }
            // Passes the remaining records through one at a time. When firstLeft is null the
            // reader has already reached the end, so there is nothing more to copy.
            for (std::shared_ptr<EventNode> node = std::move(firstLeft); node;) {
                if (!sink(formatLine(*node))) {
                    return false;
                }
                ++left;
                // Cleared before the read because next leaves the node alone at the end of the
                // file; without this the last record would be written again and again.
                node.reset();
                if (reader.next(node) == Reader::Next::FAILED) {
                    // Tells the caller that the old file could not be read, as opposed to the new
                    // one not being written; the two are handled differently in restore.
                    readFailed = true;
                    return false;
                }
            }
            return true;
        },
        error);
}

QueueCacheFile::WriteResult QueueCacheFile::append(const Nodes& nodes, std::size_t& written, int& error) const
{
    written = 0;
    return writePrivateFile(
        _path,
        [&](const Sink& sink) {
            // The lines already in the file stay in front of the new ones (they are older).
            bool exists = false;
            // Both tests are needed: a missing file gives an empty answer as well, and a refused
            // file counts as existing.
            if (refuseToRead(_path, exists).empty() && exists) {
                // Copied in blocks, whatever the lines hold; a last line without its line break gets one.
                std::ifstream in(_path.string(), std::ios::binary);
                std::string block(64u << 10, '\0');
                char last = '\n';
                while (in) {
                    in.read(&block[0], static_cast<std::streamsize>(block.size()));
                    // The last block is usually short, which puts the stream into a failed state
                    // although bytes have arrived, so the count decides and not the state. A file
                    // of 70000 bytes comes as 65536 and then 4464.
                    const auto n = static_cast<std::size_t>(in.gcount());
                    if (n == 0) {
                        break;
                    }
                    last = block[n - 1];
                    if (!sink(block.substr(0, n))) {
                        return false;
                    }
                }
                // Reaching the end sets the fail and end bits too; the bad bit alone stands for a
                // read error. Returning false then leaves the file as it is instead of replacing
                // it with a part of its lines.
                if (in.bad()) {
                    return false;
                }
                // Without the added break the first new record would be glued to the last old one.
                // `last` starts as a line break, so an empty file does not get a blank first line.
                if (last != '\n' && !sink("\n")) {
                    return false;
                }
            }
            for (const auto& node : nodes) {
                // Uses the same test as save and Queue::saveCache, so the counts and lists they
                // report agree with the lines written here.
                if (!node || !isSaved(*node)) {
                    continue;
                }
                if (!sink(formatLine(*node))) {
                    return false;
                }
                ++written;
            }
            return true;
        },
        error);
}

// ----- whole operations -------------------------------------------------------------------------

bool QueueCacheFile::save(const Nodes& nodes) const
{
    std::size_t written = 0;
    int error = 0;
    if (append(nodes, written, error) != WriteResult::OK) {
        // Nothing reached the file: every node stays queued with its event, which the agent loses
        // when it stops.
        std::size_t unsent = 0;
        for (const auto& node : nodes) {
            unsent += node && isSaved(*node) ? 1 : 0;
        }
        VELTO_LOG(lg, ERROR) << "Queue: Failed to write cache file " << quotedPath(_path) << ": " << unsent
                             << " unsent event(s) of " << _target << " are not saved: " << std::strerror(error);
        // The queue empties its ring only after true, so false keeps the nodes available to it.
        return false;
    }
    VELTO_LOG(lg, DEBUG) << "Queue: " << written << " unsent event(s) saved";
    return true;
}

bool QueueCacheFile::restore(const Origin& origin, const Target& target, bool* fileKept) const
{
    if (fileKept) {
        *fileKept = false;
    }
    VELTO_LOG(lg, DEBUG) << "Queue: Loading Cache for queue: " << _target;

    bool exists = false;
    const std::string refused = refuseToRead(_path, exists);
    if (!exists) {
        VELTO_LOG(lg, DEBUG) << "Queue: No cache file found or permissions denied to cache file:"
                             << quotedPath(_path);
        // No file is the normal case of a queue that had nothing to save, so it counts as success.
        return true;
    }
    std::ifstream in;
    if (refused.empty()) {
        in.open(_path.string(), std::ios::binary);
        // A file that passed the check but cannot be opened is treated like a missing one: the
        // answer is true and the file stays where it is.
        if (!in.is_open()) {
            VELTO_LOG(lg, DEBUG) << "Queue: No cache file found or permissions denied to cache file:"
                                 << quotedPath(_path);
            return true;
        }
    }
    const auto reportCorrupt = [&] {
        VELTO_LOG(lg, ERROR) << "Queue: Failed to load cache for: " << _target << "from " << quotedPath(_path)
                             << " - cache corrupt, discarding cache";
    };
    // A refused file is never opened here. It is reported like a corrupt one, with fileKept still
    // false.
    if (!refused.empty()) {
        reportCorrupt();
        return false;
    }

    Reader reader(in, origin, _path);
    Fit fitted;
    // The queue has received nothing yet, so a read error at this point needs no undoing.
    if (!fit(reader, target.room(), fitted)) {
        reader.reportSkipped();
        reportCorrupt();
        return false;
    }
    Nodes overflow;  // pushed out of room by a producer meanwhile
    // The room was measured before the file was read, and producers may have used some of it
    // since; whatever no longer fits comes back in `overflow`.
    const std::size_t count = target.take(fitted.restored, overflow);

    if (fitted.firstLeft || !overflow.empty()) {
        // The records that do not fit stay in the file, written resolved (they no longer depend on the
        // legacy file, which is removed); the file is replaced as a whole.
        std::size_t left = 0;
        bool readFailed = false;
        int error = 0;
        const auto kept = keep(overflow, std::move(fitted.firstLeft), reader, left, readFailed, error);
        reader.reportSkipped();
        // The old file is still in place after a failure, so the restored nodes have to leave the
        // queue; otherwise their events would be both queued and in the file, and would be loaded
        // a second time.
        if (kept != WriteResult::OK) {
            // Nothing of this file is restored now: the records restored above leave the queue again.
            target.drop(fitted.restored);
            // A read error means a corrupt file, and fileKept stays false. If just the writing
            // failed, the old file is still good, and fileKept tells the caller to spare it.
            if (readFailed) {
                reportCorrupt();
                return false;
            }
            VELTO_LOG(lg, ERROR) << "Queue: Failed to keep the cached event(s) that do not fit in "
                                 << quotedPath(_path) << ", the file is left for the next start: "
                                 << std::strerror(error);
            if (fileKept) {
                *fileKept = true;
            }
            return false;
        }
        VELTO_LOG(lg, INFO) << "Queue: Loaded " << count << " event(s) from file:" << quotedPath(_path);
        VELTO_LOG(lg, INFO) << "Queue: " << left << " cached event(s) did not fit and stay in file:"
                            << quotedPath(_path);
        if (fileKept) {
            *fileKept = true;
        }
        return true;
    }

    reader.reportSkipped();
    VELTO_LOG(lg, INFO) << "Queue: Loaded " << count << " event(s) from file:" << quotedPath(_path);
    // Closed before the deletion because some platforms refuse to delete an open file.
    in.close();
    boost::system::error_code ec;
    fs::remove(_path, ec);
    if (ec) {
        VELTO_LOG(lg, ERROR) << "Queue: Failed deleting referrenced cache file: " << quotedPath(_path) << " "
                             << ec.message();
    }
    return true;
}

// ----- the registry's files ---------------------------------------------------------------------

namespace {

// Splits off the next field at "|"; false when there is no "|" left.
bool nextField(const std::string& line, std::size_t& pos, std::string& field)
{
    // On false neither `pos` nor `field` changes. On true `pos` stands behind the bar, so once the
    // fixed fields are taken the rest of the line is the text, with any bars it contains.
    const auto bar = line.find('|', pos);
    if (bar == std::string::npos) {
        return false;
    }
    field = line.substr(pos, bar - pos);
    pos = bar + 1;
    return true;
}

}  // namespace

// Reads two layouts line by line: id|secondId|flags|text, and type|host|id|secondId|flags|text.
// The first field decides, since a line that starts with a readable number is taken as the first
// layout. A missing file or one that cannot be opened gives true; a refused file, a read error or
// an over-long line gives false.
bool QueueCacheFile::loadLegacy(const fs::path& directory, const std::string& prefix, const std::string& host,
                                const std::string& product, const std::string& version, LegacyMap& map)
{
    const fs::path path = directory / (prefix + "Event.cache");
    VELTO_LOG(lg, DEBUG) << "EventCache: Loading event cache";
    bool exists = false;
    const std::string refused = refuseToRead(path, exists);
    std::ifstream in;
    if (exists && refused.empty()) {
        in.open(path.string(), std::ios::binary);
    }
    if (!exists || (refused.empty() && !in.is_open())) {
        VELTO_LOG(lg, DEBUG) << "EventCache: No cache file found or permissions denied to cache file:"
                             << quotedPath(path);
        return true;
    }

    // A refused file was not opened, so the loop is skipped and the common failure report below is
    // used.
    bool failed = !refused.empty();
    std::string line;
    while (!failed) {
        const auto r = readLine(in, line, maxLine);
        if (r == LineRead::END) {
            break;
        }
        // An over-long line ends the load as a failure here, unlike in Reader::next, which skips
        // it.
        if (r != LineRead::LINE) {
            failed = true;
            break;
        }
        std::size_t pos = 0;
        std::string first;
        // A line with too few bars ends the reading without a failure, and the events read so far
        // count as loaded. A line whose numbers cannot be read is passed over further down, and
        // reading goes on.
        if (!nextField(line, pos, first)) {
            break;
        }
        std::string type;
        std::string hostField;
        std::string idField;
        std::uint64_t id = 0;
        bool newLayout = false;
        const auto firstRead = readAutoBase(first, id);
        // A number that is out of range also leads to the second layout, where the field is taken
        // as the type.
        if (firstRead != NumberRead::OK) {
            if (firstRead == NumberRead::NOT_A_NUMBER) {
                VELTO_LOG(lg, INFO) << "EventCache: Found cache from v5.6+";
            } else {
                VELTO_LOG(lg, ERROR) << "EventCache: Failed to read event, out of range exception." << line;
            }
            newLayout = true;
            type = first;
            if (!nextField(line, pos, hostField) || !nextField(line, pos, idField)) {
                break;
            }
        }
        std::string secondField;
        std::string flagsField;
        if (!nextField(line, pos, secondField) || !nextField(line, pos, flagsField)) {
            break;
        }
        const std::string text = line.substr(pos);
        std::uint64_t secondId = 0;
        std::uint64_t flags = 0;
        // In the first layout the id was already read from the first field, so the id field is
        // empty and must not be read.
        if ((newLayout && readAutoBase(idField, id) != NumberRead::OK) ||
            readAutoBase(secondField, secondId) != NumberRead::OK ||
            readAutoBase(flagsField, flags) != NumberRead::OK) {
            VELTO_LOG(lg, ERROR) << "EventCache: Failed to load event from " << quotedPath(path);
            continue;
        }
        auto event = std::make_shared<HeartBeatEvent>(host, "HeartBeat", product, version, text);
        // The second layout carries its own type and host, which replace the values given to the
        // constructor; in the first layout those values stay.
        if (newLayout) {
            event->setType(type);
            event->setHost(hostField);
        }
        auto node = std::make_shared<EventNode>(std::move(event), id);
        node->secondId = secondId;
        // Keeps the low 16 bits, which is what the field holds: 65537 becomes 1.
        node->queued = static_cast<std::uint16_t>(flags & 0xFFFFu);
        // When an id occurs twice, the later line replaces the earlier one.
        map[id] = std::move(node);
    }
    if (failed) {
        VELTO_LOG(lg, ERROR) << "EventCache: Failed to load cache from " << quotedPath(path)
                             << " - cache corrupt, discarding cache";
        return false;
    }
    VELTO_LOG(lg, INFO) << "EventCache: Loaded " << map.size() << " event(s) from file:" << quotedPath(path);
    return true;
}

void QueueCacheFile::removeStale(const fs::path& directory, const std::string& prefix, const std::set<fs::path>& keep)
{
    VELTO_LOG(lg, DEBUG) << "EventCache: Removing stale cache files";
    boost::system::error_code ec;
    // With the error code given, a directory that cannot be opened does not throw; the loop is
    // passed over and the error is logged at the end.
    fs::directory_iterator it(directory, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        const fs::file_status status = it->status(ec);
        if (ec) {
            break;
        }
        // Paths in `keep` are compared as they are spelled, not resolved, so they have to be built
        // from the same directory path that is passed here. The prefix may stand anywhere in the
        // file name.
        if (!fs::is_regular_file(status) || path.extension().string() != ".cache" ||
            path.filename().string().find(prefix) == std::string::npos || keep.count(path) > 0) {
            continue;
        }
        VELTO_LOG(lg, DEBUG) << "EventCache: Non referenced cache file found, removing: " << quotedPath(path);
        // A separate error code, because one in `ec` would end the loop: a file that cannot be
        // deleted must not stop the others from being removed.
        boost::system::error_code removeError;
        fs::remove(path, removeError);
        if (removeError) {
            VELTO_LOG(lg, ERROR) << "EventCache: Failed deleting unreferenced cache file, ignoring for now: "
                                 << quotedPath(path) << " " << removeError.message();
        }
    }
    if (ec) {
        VELTO_LOG(lg, ERROR) << "Failed deleting the existing disk cache: " << ec.message();
    }
}

// ----- helpers ----------------------------------------------------------------------------------

std::string QueueCacheFile::quotedPath(const fs::path& path)
{
    // Bound to a const reference, which works whether string() returns a reference or a temporary.
    const std::string& text = path.string();
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        // Quotes and backslashes get a backslash in front, so the end of the path stays clear in a
        // log line: a"b is shown as "a\"b".
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

namespace {

using NumberRead = QueueCacheFile::NumberRead;

NumberRead readDigits(const std::string& text, std::size_t pos, unsigned base, bool negative, std::uint64_t& value)
{
    // An empty field and a lone sign both end up here.
    if (pos >= text.size()) {
        return NumberRead::NOT_A_NUMBER;
    }
    std::uint64_t result = 0;
    bool overflow = false;
    for (; pos < text.size(); ++pos) {
        // Every remaining character must be a digit of the base, so 12x is refused, as is 9 in
        // base 8. `value` is written on success alone.
        const int d = hexDigitValue(text[pos]);
        if (d < 0 || d >= static_cast<int>(base)) {
            return NumberRead::NOT_A_NUMBER;
        }
        // Tests before multiplying whether the result would pass the 64-bit maximum
        // 18446744073709551615. After 1844674407370955161 a further 5 still fits, since the bound
        // is then the same number; for a 6 the bound is one lower and the overflow is noted.
        if (result > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) {
            // Reading goes on after an overflow, so that a later character that is no digit still
            // gives NOT_A_NUMBER instead of OUT_OF_RANGE.
            overflow = true;
        }
        result = result * base + static_cast<unsigned>(d);
    }
    if (overflow) {
        return NumberRead::OUT_OF_RANGE;
    }
    // A negative number wraps around in 64 bits: -1 becomes 18446744073709551615, the value of
    // kNeverWritten.
    value = negative ? (~result + 1) : result;
    return NumberRead::OK;
}

// Steps over an optional "+" or "-" at `pos`; true for "-".
bool readSign(const std::string& text, std::size_t& pos)
{
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        return text[pos++] == '-';
    }
    return false;
}

}  // namespace

QueueCacheFile::NumberRead QueueCacheFile::readDecimal(const std::string& text, std::uint64_t& value)
{
    std::size_t pos = 0;
    const bool negative = readSign(text, pos);
    // Leading zeros do not change the base here: 010 is 10, while readAutoBase reads it as 8. 0x10
    // is no number here.
    return readDigits(text, pos, 10, negative, value);
}

QueueCacheFile::NumberRead QueueCacheFile::readAutoBase(const std::string& text, std::uint64_t& value)
{
    std::size_t pos = 0;
    const bool negative = readSign(text, pos);
    // The prefix chooses the base after the sign: 0x1F is 31, 017 is 15 and 17 is 17. 0x without
    // digits is no number.
    if (text.size() > pos + 1 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        return readDigits(text, pos + 2, 16, negative, value);
    }
    // A single 0 is too short for this test and is read as decimal; 08 is refused because 8 is no
    // octal digit.
    if (text.size() > pos + 1 && text[pos] == '0') {
        return readDigits(text, pos + 1, 8, negative, value);
    }
    return readDigits(text, pos, 10, negative, value);
}

QueueCacheFile::LineRead QueueCacheFile::readLine(std::istream& in, std::string& line, std::size_t maxLength)
{
    line.clear();
    // After a last line without a line break the stream is already at its end, and the next call
    // answers END here.
    if (!in.good()) {
        return in.bad() ? LineRead::FAILED : LineRead::END;
    }
    // Read in chunks; the rest of an over-long line is read past without being kept, so that a file
    // of any size costs no more than maxLength bytes here.
    char chunk[8192];
    bool any = false;
    bool tooLong = false;
    for (;;) {
        // Stores at most 8191 characters and a closing zero. When the line is longer, it sets
        // failbit and leaves the rest for the next round.
        in.getline(chunk, sizeof chunk);
        if (in.bad()) {
            return LineRead::FAILED;
        }
        auto stored = static_cast<std::size_t>(in.gcount());
        any = any || stored > 0;
        // Without failbit or eofbit the line feed ended the chunk (and was counted).
        const bool ended = !in.fail() && !in.eof();
        if (ended) {
            // The count includes the line feed, which is not stored in the chunk.
            --stored;
        }
        // A line of exactly maxLength bytes is still accepted. Once the limit is passed the
        // collected part is dropped, and the loop runs on to the end of the line, so the next call
        // starts at a fresh one.
        if (!tooLong && line.size() + stored > maxLength) {
            tooLong = true;
            line.clear();
        }
        if (!tooLong) {
            // Appended by length, so zero bytes inside a line are kept.
            line.append(chunk, stored);
        }
        if (ended || in.eof()) {
            // An empty line gives LINE, because its line feed was counted. END is given when the
            // input stops before a single byte was read, so a last line without a line break is
            // still delivered.
            return tooLong ? LineRead::TOO_LONG : any ? LineRead::LINE : LineRead::END;
        }
        // While failbit is set getline reads nothing, so without this the loop would never get
        // further.
        in.clear(in.rdstate() & ~std::ios::failbit);  // the chunk filled up: the line goes on
    }
}

std::string QueueCacheFile::refuseToRead(const fs::path& path, bool& exists)
{
    // The platform's own-file check: a regular file of the agent's account with one link, never
    // reached through a symbolic link.
    Platform::OwnedFile file;
    Platform::FileProblem problem;
    // Stays true for every failure but ENOENT, which gives three answers: an empty text with
    // `exists` true means readable, an empty text with `exists` false means missing, and any other
    // text is the reason for the refusal.
    exists = true;
    if (file.open(path.string(), Platform::OwnedAccess::Read, false, problem)) {
        // The file is opened for the check alone; callers open it again by path to read it.
        file.close(problem);
        return std::string();
    }
    if (problem.error == ENOENT) {
        exists = false;
        return std::string();
    }
    return problem.text;
}

std::string QueueCacheFile::escapeText(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // The backslash has to be escaped as well: otherwise a text that holds a backslash
        // followed by an n would come back with a line break in its place.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string QueueCacheFile::unescapeText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to pair with and is kept as it is. Before any
        // character other than n the backslash is dropped and the character stays, which turns a
        // doubled backslash into one.
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

QueueCacheFile::WriteResult QueueCacheFile::writePrivateFile(const fs::path& path, const Filler& fill, int& error)
{
    error = 0;
    std::string content;
    const Sink sink = [&content](const std::string& data) {
        content += data;
        return true;
    };
    // When the filler gives up, the platform's writer is not called, so the file on disk keeps its
    // old content. The whole new content is held in memory until then.
    if (!fill(sink)) {
        error = EIO;
        return WriteResult::WRITE_FAILED;
    }
    Platform::FileProblem problem;
    if (!Platform::writePrivateFile(path.string(), content, problem)) {
        // Some problems carry no error number; EIO stands in for them, so that the caller's
        // strerror text does not report success.
        error = problem.error != 0 ? problem.error : EIO;
        return problem.opening ? WriteResult::OPEN_FAILED : WriteResult::WRITE_FAILED;
    }
    return WriteResult::OK;
}

}  // namespace Velto
