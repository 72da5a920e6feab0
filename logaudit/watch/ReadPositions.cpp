#include "logaudit/watch/ReadPositions.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/platform/files/PrivateFile.h"
#include "velto/platform/files/StateDirectory.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg("---");

const char* const HEADER = "orvane-read-positions 6";
// Without files a source let go of; still written while there are none, so that an agent of a build
// before them reads on from the positions after going back to it.
const char* const HEADER_5 = "orvane-read-positions 5";
// Written before a source's line named its directory and file filter; read all the same.
const char* const HEADER_4 = "orvane-read-positions 4";
// Written before the check of the bytes before the position was kept; read all the same.
const char* const HEADER_3 = "orvane-read-positions 3";
// Written before files that left their path were kept (no size, no state); read all the same.
const char* const HEADER_2 = "orvane-read-positions 2";
// Written before the last line existed, too.
const char* const HEADER_1 = "orvane-read-positions 1";
// The state field: the file is followed at its path, it left it and is read to its end, or the source
// let go of it.
const char* const AT_PATH = "at-path";
const char* const LEFT = "left";
const char* const LET_GO = "let-go";
const char* const END = "end";
// Far more than any set of sources needs; a larger file is not ours to read.
const std::uint64_t FILE_LIMIT = 64 * 1024 * 1024;
// A line holds at most a file's unfinished record and the records of one read the driver had not
// taken (each bounded by the largest record), in hex: far below this.
const std::size_t LINE_LIMIT = 16 * 1024 * 1024;
const std::size_t UUID_LIMIT = 256;

std::string hex(const std::string& bytes)
{
    return Velto::bytesToHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool unhex(std::string_view text, std::string& bytes)
{
    if (text == "-") {
        bytes.clear();
        return true;
    }
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = Velto::hexDigitValue(text[i]);
        const int low = Velto::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

// A whole decimal number that fits, nothing else.
template <typename Number>
bool number(std::string_view text, Number& value)
{
    const char* last = text.data() + text.size();
    const auto result = std::from_chars(text.data(), last, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == last;
}

// A source's uuid as the driver writes it: a short text of visible characters.
bool isUuidText(std::string_view text)
{
    if (text.empty() || text.size() > UUID_LIMIT) {
        return false;
    }
    for (const char c : text) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

// Empty texts are written "-" so that every line has all its fields.
std::string field(const std::string& bytes)
{
    return bytes.empty() ? "-" : hex(bytes);
}

}  // namespace

ReadPositions::ReadPositions() = default;

ReadPositions::ReadPositions(std::string path) : _path(std::move(path)) {}

std::string ReadPositions::filePath()
{
    if (_path.empty()) {
        _path = Velto::Platform::stateSubdirectory("logaudit") + "/read-positions";
    }
    return _path;
}

std::string ReadPositions::format(const SavedPositions& positions, const SavedSources& sources)
{
    const bool anyLetGo = std::any_of(positions.begin(), positions.end(), [](const SavedPositions::value_type& source) {
        return std::any_of(source.second.begin(), source.second.end(), [](const SavedFile& file) { return file.letGo; });
    });
    std::ostringstream out;
    out << (anyLetGo ? HEADER : HEADER_5) << '\n';
    for (const auto& source : positions) {
        // The source first: a source whose registry held no file is known all the same.
        out << source.first;
        const auto place = sources.find(source.first);
        if (place != sources.end() && (!place->second.directory.empty() || !place->second.files.empty())) {
            out << ' ' << field(place->second.directory) << ' ' << field(place->second.files);
        }
        out << '\n';
        for (const auto& file : source.second) {
            out << source.first << ' ' << field(Velto::utf16ToUtf8(file.path)) << ' ' << file.identity.device << ' '
                << file.identity.inode << ' ' << file.position << ' ' << field(file.pending) << ' '
                << field(file.heldLeftover) << ' ' << file.heldByteCount << ' ';
            if (file.size < 0) {
                out << '-';
            } else {
                out << file.size;
            }
            out << ' ' << (file.letGo ? LET_GO : file.leaving ? LEFT : AT_PATH) << ' ';
            if (file.check) {
                out << *file.check;
            } else {
                out << '-';
            }
            out << ' ' << file.heldRecords.size();
            for (const auto& record : file.heldRecords) {
                out << ' ' << field(record);
            }
            out << '\n';
        }
    }
    out << END << '\n';
    return out.str();
}

SavedPositions ReadPositions::parse(const std::string& text, std::string& problem, SavedSources* sources)
{
    problem.clear();
    if (sources) {
        sources->clear();
    }
    SavedPositions positions;
    const std::string_view all(text);
    std::size_t at = 0;
    // The next line without its line feed; false at the end of the text.
    const auto nextLine = [&](std::string_view& line) {
        if (at >= all.size()) {
            return false;
        }
        const std::size_t lineFeed = all.find('\n', at);
        const std::size_t stop = lineFeed == std::string_view::npos ? all.size() : lineFeed;
        line = all.substr(at, stop - at);
        at = lineFeed == std::string_view::npos ? all.size() : lineFeed + 1;
        return true;
    };
    std::string_view line;
    if (!nextLine(line) ||
        (line != HEADER && line != HEADER_5 && line != HEADER_4 && line != HEADER_3 && line != HEADER_2 &&
         line != HEADER_1)) {
        problem = "it is not a file of read positions";
        return positions;
    }
    const bool oldFormat = line == HEADER_1;
    const bool placedSources = line == HEADER || line == HEADER_5;
    const bool filesLetGo = line == HEADER;
    // The fields before the records: the older files have no check, and before that no size and no
    // state.
    const std::size_t fixed = placedSources || line == HEADER_4 ? 12 : line == HEADER_3 ? 11 : 9;
    bool end = false;
    std::size_t skipped = 0;
    std::vector<std::string_view> fields;
    while (nextLine(line)) {
        if (end) {
            ++skipped;
            continue;
        }
        if (line == END && !oldFormat) {
            end = true;
            continue;
        }
        // Looked at no further (and never copied): no record of ours is that long.
        if (line.size() > LINE_LIMIT) {
            ++skipped;
            continue;
        }
        if (!line.empty() && line.find(' ') == std::string_view::npos) {
            if (isUuidText(line)) {
                positions[std::string(line)];
            } else {
                ++skipped;
            }
            continue;
        }
        fields.clear();
        for (std::size_t from = 0;;) {
            const std::size_t blank = line.find(' ', from);
            fields.push_back(line.substr(from, blank == std::string_view::npos ? std::string_view::npos : blank - from));
            if (blank == std::string_view::npos) {
                break;
            }
            from = blank + 1;
        }
        // A source's line with its directory and file filter (no file line has as few fields).
        if (placedSources && fields.size() == 3) {
            SavedSource place;
            if (isUuidText(fields[0]) && unhex(fields[1], place.directory) && unhex(fields[2], place.files)) {
                positions[std::string(fields[0])];
                if (sources) {
                    (*sources)[std::string(fields[0])] = std::move(place);
                }
            } else {
                ++skipped;
            }
            continue;
        }
        SavedFile file;
        std::size_t heldCount = 0;
        std::string pathBytes;
        bool read = fields.size() >= fixed && isUuidText(fields[0]) && number(fields[2], file.identity.device) &&
                    number(fields[3], file.identity.inode) && number(fields[4], file.position) &&
                    file.position >= 0 && number(fields[7], file.heldByteCount) &&
                    number(fields[fixed - 1], heldCount) && heldCount == fields.size() - fixed &&
                    unhex(fields[1], pathBytes) && !pathBytes.empty() && unhex(fields[5], file.pending) &&
                    unhex(fields[6], file.heldLeftover);
        if (read && fixed >= 11) {
            read = (fields[8] == "-" || (number(fields[8], file.size) && file.size >= 0)) &&
                   (fields[9] == AT_PATH || fields[9] == LEFT || (filesLetGo && fields[9] == LET_GO));
            file.leaving = fields[9] == LEFT;
            file.letGo = fields[9] == LET_GO;
        }
        if (read && fixed == 12 && fields[10] != "-") {
            std::uint64_t check = 0;
            read = number(fields[10], check);
            file.check = check;
        }
        if (!read) {
            ++skipped;
            continue;
        }
        bool whole = true;
        std::string record;
        for (std::size_t i = fixed; i < fields.size() && whole; ++i) {
            whole = unhex(fields[i], record);
            if (whole) {
                file.heldRecords.push_back(record);
            }
        }
        if (!whole) {
            ++skipped;
            continue;
        }
        file.path = Velto::utf8ToUtf16(pathBytes);
        positions[std::string(fields[0])].push_back(std::move(file));
    }
    if (skipped != 0) {
        problem = std::to_string(skipped) + " lines of it could not be read";
    } else if (!end && !oldFormat) {
        problem = "it ends early";
    }
    return positions;
}

bool ReadPositions::save(const SavedPositions& positions, const SavedSources& sources)
{
    const std::string text = format(positions, sources);
    if (text == _lastSaved) {
        return true;
    }
    try {
        Velto::Platform::FileProblem problem;
        if (!Velto::Platform::writePrivateFile(filePath(), text, problem)) {
            VELTO_LOG(lg, ERROR) << "Failed to save the read positions of the log files: " << problem.text;
            return false;
        }
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Failed to save the read positions of the log files: " << e.what();
        return false;
    }
    _lastSaved = text;
    return true;
}

SavedPositions ReadPositions::load()
{
    _damaged = false;
    _sources.clear();
    std::string path;
    std::string problem;
    SavedPositions positions;
    try {
        path = filePath();
        if (!Velto::Platform::pathExists(path)) {
            return SavedPositions();
        }
        std::string text;
        Velto::Platform::FileProblem failure;
        if (Velto::Platform::readOwnedFile(path, text, failure, FILE_LIMIT)) {
            positions = parse(text, problem, &_sources);
            if (problem.empty()) {
                _lastSaved = text;
            }
        } else {
            problem = failure.text;
        }
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (!problem.empty()) {
        _damaged = true;
        VELTO_LOG(lg, WARNING) << "The read positions file " << path << " cannot be read whole (" << problem
                               << "): every log file without a saved position is read from its start, so lines "
                                  "may be sent again";
    }
    return positions;
}

}  // namespace LogAudit
