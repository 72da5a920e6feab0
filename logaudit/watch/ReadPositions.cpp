#include "logaudit/watch/ReadPositions.h"

#include <sstream>
#include <stdexcept>

#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/platform/files/PrivateFile.h"
#include "velto/platform/files/StateDirectory.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg("---");

const char* const HEADER = "orvane-read-positions 2";
// Written before the last line existed; read all the same.
const char* const OLD_HEADER = "orvane-read-positions 1";
const char* const END = "end";
// Far more than any set of sources needs; a larger file is not ours to read.
const std::uint64_t FILE_LIMIT = 64 * 1024 * 1024;

std::string hex(const std::string& bytes)
{
    return Velto::bytesToHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool unhex(const std::string& text, std::string& bytes)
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

std::string ReadPositions::format(const SavedPositions& positions)
{
    std::ostringstream out;
    out << HEADER << '\n';
    for (const auto& source : positions) {
        // The source alone first: a source whose registry held no file is known all the same.
        out << source.first << '\n';
        for (const auto& file : source.second) {
            out << source.first << ' ' << field(Velto::utf16ToUtf8(file.path)) << ' ' << file.identity.device << ' '
                << file.identity.inode << ' ' << file.position << ' ' << field(file.pending) << ' '
                << field(file.heldLeftover) << ' ' << file.heldByteCount << ' ' << file.heldRecords.size();
            for (const auto& record : file.heldRecords) {
                out << ' ' << field(record);
            }
            out << '\n';
        }
    }
    out << END << '\n';
    return out.str();
}

SavedPositions ReadPositions::parse(const std::string& text, std::string& problem)
{
    problem.clear();
    SavedPositions positions;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || (line != HEADER && line != OLD_HEADER)) {
        problem = "it is not a file of read positions";
        return positions;
    }
    const bool oldFormat = line == OLD_HEADER;
    bool end = false;
    std::size_t skipped = 0;
    while (std::getline(in, line)) {
        if (end) {
            ++skipped;
            continue;
        }
        if (line == END && !oldFormat) {
            end = true;
            continue;
        }
        ++skipped;
        std::istringstream fields(line);
        if (!line.empty() && line.find(' ') == std::string::npos) {
            positions[line];
            --skipped;
            continue;
        }
        std::string uuid;
        std::string path;
        std::string pending;
        std::string heldLeftover;
        std::size_t heldCount = 0;
        SavedFile file;
        if (!(fields >> uuid >> path >> file.identity.device >> file.identity.inode >> file.position >> pending >>
              heldLeftover >> file.heldByteCount >> heldCount) ||
            file.position < 0) {
            continue;
        }
        std::string pathBytes;
        if (!unhex(path, pathBytes) || pathBytes.empty() || !unhex(pending, file.pending) ||
            !unhex(heldLeftover, file.heldLeftover)) {
            continue;
        }
        bool whole = true;
        std::string record;
        for (std::size_t i = 0; i < heldCount && whole; ++i) {
            std::string text;
            whole = static_cast<bool>(fields >> text) && unhex(text, record);
            if (whole) {
                file.heldRecords.push_back(record);
            }
        }
        std::string extra;
        if (!whole || fields >> extra) {
            continue;
        }
        file.path = Velto::utf8ToUtf16(pathBytes);
        positions[uuid].push_back(std::move(file));
        --skipped;
    }
    if (skipped != 0) {
        problem = std::to_string(skipped) + " lines of it could not be read";
    } else if (!end && !oldFormat) {
        problem = "it ends early";
    }
    return positions;
}

bool ReadPositions::save(const SavedPositions& positions)
{
    const std::string text = format(positions);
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
            positions = parse(text, problem);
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
