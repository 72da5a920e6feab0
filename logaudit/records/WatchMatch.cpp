/*
 * Holds the texts cut from one read and hands them out in order. process stores the text and lets
 * the derived class's scan fill the records through addMessage or addRecord; restore fills them
 * from saved texts instead. applyFilters then lists the positions of accepted records, and
 * popFront moves through that list. Records are views, so the strings behind them must stay
 * unchanged as long as the match lives.
 */
#include "logaudit/records/WatchMatch.h"

#include <cstring>
#include <functional>
#include <iterator>

#include <boost/lexical_cast.hpp>

#include "logaudit/Event.h"

namespace LogAudit {

namespace {

const std::int32_t LINE_TYPE_FIXED = 1;

}  // namespace

WatchMatch::WatchMatch(std::int32_t maxSize, const std::shared_ptr<WatchDirective>& directive,
                       std::shared_ptr<const std::string> pathText)
    : _pathText(std::move(pathText)), _directive(directive), _maxSize(maxSize)
{
    if (directive) {
        const WatchDirective::LineTypeValue lineType = directive->getLineType();
        if (lineType.first == LINE_TYPE_FIXED) {
            // Only this line type changes the number of lines per event; the others keep the
            // default of 1.
            _linesPerEvent = boost::lexical_cast<std::uint32_t>(lineType.second);
        }
    }
}

WatchMatch::~WatchMatch() = default;

const std::string& WatchMatch::getPathText() const
{
    static const std::string none;
    return _pathText ? *_pathText : none;
}

std::uint64_t WatchMatch::process(std::string text, std::uint64_t byteCount)
{
    // The text must be in its final place before scan runs, because records may point into it.
    // Call this once per match: a second call would replace the text under the earlier views.
    _scanned = std::move(text);
    std::string leftover;
    if (!_scanned.empty()) {
        scan(_scanned, leftover);
    }
    _leftover = std::move(leftover);
    _count = _records.size();
    _byteCount = byteCount;
    return _count;
}

void WatchMatch::restore(std::vector<std::string> texts, std::string leftover, std::uint64_t byteCount)
{
    _owned.assign(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    // Views are taken only after the strings have moved into _owned, since moving a string can
    // change where its characters lie.
    _records.assign(_owned.begin(), _owned.end());
    _leftover = std::move(leftover);
    _count = _records.size();
    _byteCount = byteCount;
}

std::vector<std::string> WatchMatch::heldTexts() const
{
    std::vector<std::string> texts;
    for (const Accepted& accepted : _accepted) {
        // Only the first pair can have an offer, so its address is compared. Without an event of
        // this type the cast gives null and the text is read from the record.
        const auto* moved = &accepted == &_accepted.front() ? dynamic_cast<const Event*>(_frontOffer.event.get())
                                                             : nullptr;
        texts.push_back(moved ? moved->message() : std::string(_records[accepted.first]));
    }
    return texts;
}

bool WatchMatch::applyFilters(const FilterList& filters)
{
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
    // The offer goes with its pair; otherwise the next text would inherit the event and queue
    // state of the one just dropped.
    _frontOffer = Offer();
    return !_accepted.empty();
}

void WatchMatch::addText(const char* text, std::size_t length)
{
    const char* scanned = _scanned.data();
    // The text may belong to an unrelated string, and the built-in operators give no reliable
    // order for such pointers; the standard function objects do.
    if (std::greater_equal<const char*>()(text, scanned) &&
        std::less_equal<const char*>()(text + length, scanned + _scanned.size())) {
        _records.emplace_back(text, length);
    } else {
        _records.emplace_back(_owned.emplace_back(text, length));
    }
}

void WatchMatch::appendPiece(std::string& piece)
{
    if (!piece.empty() && !(piece.size() == 1 && piece[0] == ' ')) {
        _records.emplace_back(_owned.emplace_back(std::move(piece)));
    }
    piece.clear();
}

void WatchMatch::addMessage(const char* text, std::size_t length, std::string* leftover)
{
    if (length == 0) {
        return;
    }
    // A size of zero or less means no cutting: the count passes 0 with the first character kept
    // and never equals it again.
    const std::size_t maxSize = _maxSize > 0 ? static_cast<std::size_t>(_maxSize) : 0;
    // Most lines hold no line end and fit: they are taken in one copy.
    if (length < maxSize && std::memchr(text, '\r', length) == nullptr && std::memchr(text, '\n', length) == nullptr) {
        if (length == 1 && text[0] == ' ') {
            return;
        }
        if (leftover) {
            leftover->append(text, length);
        } else {
            addText(text, length);
        }
        return;
    }
    std::string piece;
    piece.reserve(maxSize > 0 && maxSize < length ? maxSize : length);
    std::size_t count = 0;
    // With a size of 4, "ab\r\ncdef" becomes "ab c" and "def": the carriage return is not counted,
    // the line feed counts as a blank.
    for (std::size_t i = 0; i < length; ++i) {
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
    // A last piece that is exactly full ends an event even when a leftover is wanted, so "abcd" at
    // size 4 leaves nothing over.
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

}  // namespace LogAudit
