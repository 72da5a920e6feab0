#pragma once
// Pieces shared by the queue cache files and the legacy event cache file: the quoted path of the log
// messages, the two number readings, a bounded line reader, the safety check of a file before it is
// read, and the one place where a cache file is written.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>

#include <boost/filesystem/path.hpp>

namespace Velto {
namespace CacheFile {

// The path in double quotes, with every double quote or backslash in it preceded by a backslash.
std::string quotedPath(const boost::filesystem::path& path);

enum class NumberRead { OK, NOT_A_NUMBER, OUT_OF_RANGE };

// Decimal with an optional "+" or "-"; "-" gives the two's complement in 64 bits. The whole text must
// be the number.
NumberRead readDecimal(const std::string& text, std::uint64_t& value);

// As the C library's unsigned conversion with automatic base: optional sign, "0x"/"0X" hexadecimal,
// a leading "0" octal, else decimal. The whole text must be the number.
NumberRead readAutoBase(const std::string& text, std::uint64_t& value);

enum class LineRead { LINE, END, TOO_LONG, FAILED };

// Reads up to the next line feed (not stored); a last line without one counts as a line. A line of
// more than `maxLength` bytes is not read whole (TOO_LONG).
LineRead readLine(std::istream& in, std::string& line, std::size_t maxLength);

// Why the file must not be read, or the empty text when it may: it has to be a regular file of the
// agent's account reached without a symbolic link and with a single link. A missing file is not
// refused (`exists` false).
std::string refuseToRead(const boost::filesystem::path& path, bool& exists);

// A queue cache line's text may hold a line break; such a text is stored with "\n" and "\\" escapes
// and the line's id is marked with a leading "+", which every reader accepts as a sign.
std::string escapeText(const std::string& text);
std::string unescapeText(const std::string& text);

enum class WriteResult { OK, OPEN_FAILED, WRITE_FAILED };

// The content writer is handed a sink; the sink returns false once writing failed.
using Sink = std::function<bool(const std::string&)>;
using Filler = std::function<bool(const Sink&)>;

// Replaces the file at `path` with what `fill` writes, so that a crash never leaves a half-written
// file: the content goes to a new temporary file beside it (0600, created exclusively, no symbolic
// link followed), which is synced, renamed over `path`, and the directory is synced. On failure the
// temporary file is removed, `path` is as it was and `error` holds the system's error number.
WriteResult writePrivateFile(const boost::filesystem::path& path, const Filler& fill, int& error);

}  // namespace CacheFile
}  // namespace Velto
