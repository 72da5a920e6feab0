/*
 * Escapes and cleans single fields on their way into a CEF, LEEF or syslog line. The append
 * functions write straight onto the end of the caller's buffer and leave what is already there
 * untouched, so a line is built by calling them in field order. Two thin wrappers return the same
 * result as a new string.
 */
#include "velto/events/EventText.h"

namespace Velto {

// Copies unchanged stretches in one go: `run` marks the first character not yet written, and is
// moved past each replaced one. "a=b|c" gives "a=b\|c" in header mode and "a\=b|c" in extension
// mode. The pointers go into `text`, so `out` must be a different string.
void appendEscapedCEF(std::string& out, const std::string& text, bool headerMode)
{
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* p = run; p != end; ++p) {
        const char* replacement = nullptr;
        switch (*p) {
        case '\\':
            replacement = "\\\\";
            break;
        case '|':
            replacement = headerMode ? "\\|" : nullptr;
            break;
        case '=':
            replacement = headerMode ? nullptr : "\\=";
            break;
        case '\n':
            replacement = headerMode ? " " : "\\n";
            break;
        case '\r':
            replacement = headerMode ? " " : "\\r";
            break;
        default:
            break;
        }
        if (replacement) {
            out.append(run, p);
            out += replacement;
            run = p + 1;
        }
    }
    // Writes the stretch after the last replacement, or the whole text if nothing was replaced.
    out.append(run, end);
}

std::string escapeCEF(const std::string& text, bool headerMode)
{
    std::string escaped;
    escaped.reserve(text.size());
    appendEscapedCEF(escaped, text, headerMode);
    return escaped;
}

void appendLeefHeaderField(std::string& out, const std::string& text)
{
    for (const char c : text) {
        if (c == '\\' || c == '|') {
            out += '\\';
            out += c;
        } else if (c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out += c;
        }
    }
}

void writeSingleLine(std::string& out, const std::string& text)
{
    // Cleaning starts at the old end of the buffer; from 0 it would also blank the TABs that
    // separate LEEF attributes already written.
    const std::string::size_type start = out.size();
    out += text;
    for (std::string::size_type i = start; i < out.size(); ++i) {
        if (out[i] == '\n' || out[i] == '\r' || out[i] == '\t') {
            out[i] = ' ';
        }
    }
}

// Dropping the carriage return makes "a\r\nb" into "a b", where writeSingleLine would leave two
// spaces. TABs pass through unchanged.
void appendRecordText(std::string& out, const std::string& text)
{
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* p = run; p != end; ++p) {
        if (*p == '\n' || *p == '\r') {
            out.append(run, p);
            if (*p == '\n') {
                out += ' ';
            }
            run = p + 1;
        }
    }
    out.append(run, end);
}

void appendLeefAttribute(std::string& out, const std::string& key, const std::string& value)
{
    out += key;
    out += '=';
    writeSingleLine(out, value);
    out += '\t';
}

std::string leefAttribute(const std::string& key, const std::string& value)
{
    std::string attribute;
    appendLeefAttribute(attribute, key, value);
    return attribute;
}

void appendSyslogField(std::string& out, const std::string& text, std::string::size_type maxLength)
{
    if (text.empty()) {
        out += '-';
        return;
    }
    // Each input byte gives one output byte, so cutting the input also bounds the output. The "-"
    // for an empty text is written whatever the limit.
    const std::string::size_type length = text.size() < maxLength ? text.size() : maxLength;
    for (std::string::size_type i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += (c >= 33 && c <= 126) ? static_cast<char>(c) : '_';
    }
}

}  // namespace Velto
