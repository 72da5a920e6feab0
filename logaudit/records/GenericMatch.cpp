/*
 * Cuts the text of a line-oriented source into events at its separators. scan asks findSeparator
 * for one separator after another, gathers lines until an event has its number of them, and hands
 * each finished event to addMessage, which applies the size limit. What is not finished goes to
 * the leftover and is scanned again in front of the next read.
 */
#include "logaudit/records/GenericMatch.h"

#include <cstring>
#include <stdexcept>

#include "velto/base/Log.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg;

}  // namespace

GenericMatch::GenericMatch(const LineSeparator& separator, std::int32_t maxSize,
                           const std::shared_ptr<WatchDirective>& directive, std::shared_ptr<const std::string> pathText)
    : WatchMatch(maxSize, directive, std::move(pathText)), _separator(separator)
{
}

GenericMatch::~GenericMatch() = default;

bool GenericMatch::findSeparator(const std::string& text, std::size_t from, std::size_t& begin, std::size_t& end) const
{
    if (_separator.isLineEnd()) {
        const char* start = text.data() + from;
        std::size_t length = text.size() - from;
        const void* lineFeed = std::memchr(start, '\n', length);
        if (lineFeed) {
            length = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - start);
        }
        // The NUL search covers just the bytes before the line feed, so the earlier of the two
        // wins and a text without NULs is not searched to its end for every line. In "a\0b\n" the
        // line feed is at 3 and the NUL at 1, which gives begin 1 and end 2.
        const void* nul = std::memchr(start, '\0', length);
        const char* found = static_cast<const char*>(nul ? nul : lineFeed);
        if (!found) {
            return false;
        }
        begin = static_cast<std::size_t>(found - text.data());
        end = begin + 1;
        return true;
    }
    boost::smatch match;
    if (!boost::regex_search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), match,
                             _separator.expression())) {
        return false;
    }
    // When group 1 took part in the match, only its range is consumed; the rest of the match is
    // context that stays in the text. Offsets count from the start of the whole text, not from the
    // search position.
    const auto& proper = match.size() > 1 && match[1].matched ? match[1] : match[0];
    begin = static_cast<std::size_t>(proper.first - text.begin());
    end = static_cast<std::size_t>(proper.second - text.begin());
    return true;
}

bool GenericMatch::scan(const std::string& text, std::string& leftover)
{
    const std::size_t maxSize = getMaxSize() > 0 ? static_cast<std::size_t>(getMaxSize()) : 0;
    std::size_t start = 0;
    std::string eventText;
    std::size_t matchCount = 0;
    std::uint32_t lineCount = 0;
    try {
        std::size_t begin = 0;
        std::size_t end = 0;
        while (findSeparator(text, start, begin, end)) {
            ++matchCount;
            // Also bounds the loop when the separator matches empty text.
            if (matchCount >= text.size()) {
                break;
            }
            // A separator at the very start of the text ends no line: it is skipped and not
            // counted.
            if (begin == 0) {
                start = end;
                continue;
            }
            ++lineCount;
            if (lineCount == getLinesPerEvent()) {
                // A one-line event goes out straight from the scanned text, so the match can keep
                // a view of it instead of a copy.
                if (eventText.empty()) {
                    addMessage(text.data() + start, begin - start, nullptr);
                } else {
                    eventText.append(text, start, begin - start);
                    addMessage(eventText, nullptr);
                    eventText.clear();
                }
                lineCount = 0;
            } else {
                // Earlier lines of an event keep their separators. With two lines per event,
                // "a\nb\nc\n" makes one event of "a\nb" and leaves "c\n", so the next scan counts
                // that line again.
                eventText.append(text, start, end - start);
                if (eventText.size() >= maxSize) {
                    std::string rest;
                    addMessage(eventText, &rest);
                    eventText.swap(rest);
                }
            }
            start = end;
        }
    } catch (const boost::regex_error& error) {
        // A failure ends the scan but loses no text: events found so far stay, and everything from
        // start on goes to the leftover. regex_error is itself a runtime_error, so its handler
        // must come first.
        if (!_separator.failureLogged().exchange(true)) {
            VELTO_LOG(lg, ERROR) << "scan: threw regex_error : " << error.what();
        }
    } catch (const std::runtime_error& error) {
        if (!_separator.failureLogged().exchange(true)) {
            VELTO_LOG(lg, ERROR) << "scan: runtime_error : " << error.what();
        }
    }
    leftover = std::move(eventText);
    leftover.append(text, start, std::string::npos);
    // Text without a separator must not grow from read to read. With a size of 4, "abcdefghij"
    // gives the events "abcd" and "efgh" and leaves "ij".
    if (leftover.size() >= maxSize) {
        std::string rest;
        addMessage(leftover, &rest);
        leftover.swap(rest);
    }
    return !empty();
}

}  // namespace LogAudit
