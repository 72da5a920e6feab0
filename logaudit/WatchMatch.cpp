/*
 * Cuts the text read from a log into records and holds them until they are handed on. Processing
 * runs the scan of the concrete class, which adds complete records and gives back the unfinished
 * tail as the leftover. Filtering then builds a list of indices into the records, and popping
 * walks that list from the front. One scan cuts at separators, one cuts XML elements from UTF-8,
 * and the UTF-16 one converts and reuses the UTF-8 scan.
 */
#include "logaudit/WatchMatch.h"

#include <cstring>
#include <stdexcept>

#include <boost/lexical_cast.hpp>
#include <boost/locale/encoding_utf.hpp>

#include "logaudit/Event.h"
#include "velto/base/Log.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg;

const std::int32_t LINE_TYPE_FIXED = 1;
const std::int32_t LINE_TYPE_SEPARATOR = 2;

// A high surrogate is the first unit of a UTF-16 pair and means nothing without the unit after it.
bool isHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

}  // namespace

// Besides being a valid expression, this text is the mark by which the constructor recognises the
// plain line end, so textFor must return exactly it for the byte search to be used.
const char* const LineSeparator::LINE_END_TEXT = "([\\n\\x00])";

LineSeparator::LineSeparator(const std::string& text)
    : _expression(text, boost::regex::perl), _lineEnd(text == LINE_END_TEXT)
{
}

// Builds an alternation from a list split at ';' and spaces: "a; b" gives "(a|b)". The parts are
// joined as they are, so each one is read as regex syntax. The outer parentheses form group 1,
// which findSeparator takes as the separator.
std::string LineSeparator::textFor(const WatchDirective::LineTypeValue& lineType)
{
    if (lineType.first != LINE_TYPE_SEPARATOR) {
        return LINE_END_TEXT;
    }
    std::string joined;
    std::string part;
    auto endPart = [&]() {
        // Empty parts are passed over, so "; " between two parts adds one "|" and no empty
        // alternative.
        if (!part.empty()) {
            joined += joined.empty() ? "" : "|";
            joined += part;
            part.clear();
        }
    };
    for (const char c : lineType.second) {
        if (c == ';' || c == ' ') {
            endPart();
        } else {
            part += c;
        }
    }
    endPart();
    return "(" + joined + ")";
}

WatchMatch::WatchMatch(std::int32_t maxSize, const std::shared_ptr<WatchDirective>& directive,
                       std::shared_ptr<const std::string> pathText)
    : _pathText(std::move(pathText)), _directive(directive), _maxSize(maxSize)
{
    if (directive) {
        const WatchDirective::LineTypeValue lineType = directive->getLineType();
        if (lineType.first == LINE_TYPE_FIXED) {
            // A value that is not a number makes lexical_cast throw, and the constructor fails
            // with it.
            _linesPerEvent = boost::lexical_cast<std::uint32_t>(lineType.second);
        }
    }
}

WatchMatch::~WatchMatch() = default;

const std::string& WatchMatch::getPathText() const
{
    // The static empty string gives the returned reference something lasting to refer to when
    // there is no path.
    static const std::string none;
    return _pathText ? *_pathText : none;
}

// The old leftover is replaced, not extended, so text must already begin with it where it is still
// needed. Empty text clears it. The count covers all records held, not just those added by this
// call.
std::uint64_t WatchMatch::process(const std::string& text, std::uint64_t byteCount)
{
    std::string leftover;
    if (!text.empty()) {
        scan(text, leftover);
    }
    _leftover = std::move(leftover);
    _count = _records.size();
    _byteCount = byteCount;
    return _count;
}

// Puts saved state in place without scanning. The accepted list holds indices into the records, so
// it has to be built again with applyFilters after this.
void WatchMatch::restore(std::vector<std::string> texts, std::string leftover, std::uint64_t byteCount)
{
    _records = std::move(texts);
    _leftover = std::move(leftover);
    _count = _records.size();
    _byteCount = byteCount;
}

std::vector<std::string> WatchMatch::heldTexts() const
{
    std::vector<std::string> texts;
    for (const Accepted& accepted : _accepted) {
        // The front record's text may have been moved into the event of the front offer, so it is
        // read from there. With no event, or one of another type, the cast gives null and the
        // record itself is used.
        const auto* moved = &accepted == &_accepted.front() ? dynamic_cast<const Event*>(_frontOffer.event.get())
                                                             : nullptr;
        texts.push_back(moved ? moved->message() : _records[accepted.first]);
    }
    return texts;
}

bool WatchMatch::applyFilters(const FilterList& filters)
{
    // The list is built afresh from all records, in their order, and each index is kept with the
    // filter that let the record in.
    _accepted.clear();
    for (std::size_t i = 0; i < _records.size(); ++i) {
        if (auto filter = includingFilter(_records[i], filters)) {
            _accepted.emplace_back(i, std::move(filter));
        }
    }
    return !_accepted.empty();
}

bool WatchMatch::popFront()
{
    if (!_accepted.empty()) {
        _accepted.pop_front();
    }
    // The offer belongs to the entry just removed; keeping it would pair the old event with the
    // new front.
    _frontOffer = Offer();
    return !_accepted.empty();
}

// Drops a piece that is empty or a single space, which is what a lone line feed turns into. The
// clear is needed because a moved-from string has no defined content.
void WatchMatch::appendPiece(std::string& piece)
{
    if (!piece.empty() && !(piece.size() == 1 && piece[0] == ' ')) {
        _records.push_back(std::move(piece));
    }
    piece.clear();
}

// Cuts text into records of at most maxSize characters, removing '\r' and turning '\n' into a
// space. The tail goes to leftover when one is given, otherwise it becomes a record too. With a
// largest size of 4, "ab\r\ncdef" gives the record "ab c" and the tail "def".
void WatchMatch::addMessage(const char* text, std::size_t length, std::string* leftover)
{
    if (length == 0) {
        return;
    }
    const std::size_t maxSize = _maxSize > 0 ? static_cast<std::size_t>(_maxSize) : 0;
    // Most lines hold no line end and fit: they are taken in one copy.
    if (length < maxSize && std::memchr(text, '\r', length) == nullptr && std::memchr(text, '\n', length) == nullptr) {
        if (length == 1 && text[0] == ' ') {
            return;
        }
        if (leftover) {
            leftover->append(text, length);
        } else {
            _records.emplace_back(text, length);
        }
        return;
    }
    std::string piece;
    piece.reserve(maxSize > 0 && maxSize < length ? maxSize : length);
    std::size_t count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // The size is checked before a character is added, so count stays equal to the length of
        // the piece. With maxSize 0 the test holds only while the piece is empty, and the text is
        // not cut.
        if (count == maxSize) {
            appendPiece(piece);
            count = 0;
        }
        const char c = text[i];
        if (c == '\r') {
            continue;
        }
        piece += c == '\n' ? ' ' : c;
        ++count;
    }
    // A tail of exactly maxSize becomes a record even when a leftover was asked for, so what goes
    // back is shorter than the limit.
    if (count == maxSize) {
        appendPiece(piece);
    }
    if (leftover) {
        if (!(piece.size() == 1 && piece[0] == ' ')) {
            leftover->append(piece);
        }
    } else {
        appendPiece(piece);
    }
}

GenericMatch::GenericMatch(const LineSeparator& separator, std::int32_t maxSize,
                           const std::shared_ptr<WatchDirective>& directive, std::shared_ptr<const std::string> pathText)
    : WatchMatch(maxSize, directive, std::move(pathText)), _separator(separator)
{
}

GenericMatch::~GenericMatch() = default;

// Finds the next separator at or after from and sets begin and end as offsets into the whole text;
// both are left alone when it returns false.
bool GenericMatch::findSeparator(const std::string& text, std::size_t from, std::size_t& begin, std::size_t& end) const
{
    if (_separator.isLineEnd()) {
        const char* start = text.data() + from;
        std::size_t length = text.size() - from;
        const void* lineFeed = std::memchr(start, '\n', length);
        if (lineFeed) {
            // The search for a NUL stops at the line feed, so the nearer of the two wins: in "ab",
            // NUL, "c", line feed, the NUL at offset 2 is found.
            length = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - start);
        }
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
    // When group 1 matched, it alone is the separator, and text matched around it stays with the
    // lines.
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
            // A separator at offset 0 ends no line, so it is skipped without being counted. An
            // empty line further on does count.
            if (begin == 0) {
                start = end;
                continue;
            }
            ++lineCount;
            // Lines gather in eventText with the separators between them, and the last separator
            // is left out. With two lines per event, "a\nb\n" becomes "a\nb", which addMessage
            // stores as "a b". A line that makes up an event alone skips the gathering.
            if (lineCount == getLinesPerEvent()) {
                if (eventText.empty()) {
                    addMessage(text.data() + start, begin - start, nullptr);
                } else {
                    eventText.append(text, start, begin - start);
                    addMessage(eventText, nullptr);
                    eventText.clear();
                }
                lineCount = 0;
            } else {
                eventText.append(text, start, end - start);
                // An event that reaches the limit before its last line is cut now and its rest
                // gathers on. The line count is kept, so the event still ends at the same line.
                if (eventText.size() >= maxSize) {
                    std::string rest;
                    addMessage(eventText, &rest);
                    eventText.swap(rest);
                }
            }
            start = end;
        }
    } catch (const boost::regex_error& error) {
        // boost::regex_error derives from std::runtime_error, so it has to be caught first. The
        // exchange returns the old flag, so one failure is logged for the separator, not one per
        // scan. Records already added stay, and the text from start on goes to the leftover.
        if (!_separator.failureLogged().exchange(true)) {
            VELTO_LOG(lg, ERROR) << "scan: threw regex_error : " << error.what();
        }
    } catch (const std::runtime_error& error) {
        if (!_separator.failureLogged().exchange(true)) {
            VELTO_LOG(lg, ERROR) << "scan: runtime_error : " << error.what();
        }
    }
    // An unfinished event goes back with the separators still in it, so its lines are counted
    // again when it is scanned with later text.
    leftover = std::move(eventText);
    leftover.append(text, start, std::string::npos);
    if (leftover.size() >= maxSize) {
        std::string rest;
        addMessage(leftover, &rest);
        leftover.swap(rest);
    }
    return !empty();
}

// The start tag is kept without its '>' so that an element with attributes is found as well.
XMLMatchUTF8::XMLMatchUTF8(const std::string& tagName, std::int32_t maxSize,
                           const std::shared_ptr<WatchDirective>& directive, std::shared_ptr<const std::string> pathText)
    : WatchMatch(maxSize, directive, std::move(pathText)), _startTag("<" + tagName), _endTag("</" + tagName + ">")
{
}

XMLMatchUTF8::~XMLMatchUTF8() = default;

bool XMLMatchUTF8::scan(const std::string& text, std::string& leftover)
{
    const std::size_t maxSize = getMaxSize() > 0 ? static_cast<std::size_t>(getMaxSize()) : 0;
    std::size_t position = 0;
    bool recordOpen = false;
    for (;;) {
        const std::size_t start = text.find(_startTag, position);
        if (start == std::string::npos) {
            break;
        }
        const std::size_t endTag = text.find(_endTag, start);
        if (endTag == std::string::npos) {
            // The start tag has no end tag yet, so the record is left from its '<' on for the next
            // scan.
            position = start;
            recordOpen = true;
            break;
        }
        const std::size_t end = endTag + _endTag.size();
        std::size_t length = end - start;
        if (length > maxSize) {
            VELTO_LOG(lg, ERROR)
                << "Tag contents is greater than the maximum allowed message size. This message will be truncated.";
            // Only the record is shortened: position still moves past the whole element, so the
            // cut-off part does not come back as text.
            length = maxSize;
        }
        addRecord(text, start, length);
        position = end;
    }
    // The leftover is bounded: a record that outgrows the largest size before its end tag comes is
    // taken now as its first maxSize bytes (what it would become anyway), and text that holds no
    // start tag is never part of a record, so only what could begin a split start tag is kept.
    if (recordOpen && text.size() - position > maxSize) {
        VELTO_LOG(lg, ERROR)
            << "Tag contents is greater than the maximum allowed message size. This message will be truncated.";
        addRecord(text, position, maxSize);
        position += maxSize;
        // No end tag follows in this text, so a further start tag can only open another unfinished
        // record. What lies before it belongs to the record just cut and is skipped.
        const std::size_t next = text.find(_startTag, position);
        recordOpen = next != std::string::npos;
        if (recordOpen) {
            position = next;
        }
    }
    if (!recordOpen) {
        // A whole start tag would have been found, so a split one can fill at most its length less
        // one. For the tag "<Rec", the text "xyz<Re" leaves "<Re".
        const std::size_t keep = _startTag.size() - 1;
        if (text.size() - position > keep) {
            position = text.size() - keep;
        }
    }
    leftover.assign(text, position, std::string::npos);
    return !empty();
}

basic_xml_locale<char16_t>::basic_xml_locale(const std::string& tagName, std::int32_t maxSize,
                                             const std::shared_ptr<WatchDirective>& directive,
                                             std::shared_ptr<const std::string> pathText, bool bigEndian)
    : XMLMatchUTF8(tagName, maxSize, directive, std::move(pathText)), _bigEndian(bigEndian)
{
}

basic_xml_locale<char16_t>::~basic_xml_locale() = default;

// Decodes the bytes in the file's byte order, scans them as UTF-8 and encodes the rest back, so
// that the leftover has the same encoding as the text coming in. The records are UTF-8, and the
// largest size counts UTF-8 bytes.
bool basic_xml_locale<char16_t>::scan(const std::string& text, std::string& leftover)
{
    const std::size_t unitCount = text.size() / 2;
    std::u16string units;
    units.reserve(unitCount);
    for (std::size_t i = 0; i < unitCount; ++i) {
        // The casts to unsigned char keep bytes from 0x80 up from turning negative and spoiling
        // the other half of the unit. Little-endian 3C 00 gives 0x003C.
        const auto first = static_cast<unsigned char>(text[2 * i]);
        const auto second = static_cast<unsigned char>(text[2 * i + 1]);
        units.push_back(static_cast<char16_t>(_bigEndian ? (first << 8) | second : (second << 8) | first));
    }
    // A read may end inside a surrogate pair or a code unit: those bytes wait for the rest instead of
    // being dropped.
    std::size_t complete = unitCount;
    if (complete > 0 && isHighSurrogate(units[complete - 1])) {
        --complete;
    }
    // With 7 bytes whose third unit is a high surrogate, complete is 2 and the last 3 bytes wait.
    const std::string unfinished = text.substr(complete * 2);
    units.resize(complete);

    // With skip, invalid units inside the text are dropped and the conversion does not throw.
    const std::string utf8 = boost::locale::conv::utf_to_utf<char>(units, boost::locale::conv::skip);
    std::string rest;
    const bool found = XMLMatchUTF8::scan(utf8, rest);

    // The scan cuts by bytes, so rest may begin inside a multi-byte character; skip drops such a
    // fragment too.
    const std::u16string restUnits = boost::locale::conv::utf_to_utf<char16_t>(rest, boost::locale::conv::skip);
    leftover.clear();
    leftover.reserve(restUnits.size() * 2 + unfinished.size());
    for (const char16_t unit : restUnits) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        leftover += _bigEndian ? high : low;
        leftover += _bigEndian ? low : high;
    }
    // The waiting bytes came last in the text, so they must follow the re-encoded rest for the
    // next read to complete them.
    leftover += unfinished;
    return found;
}

}  // namespace LogAudit
