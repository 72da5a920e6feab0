#pragma once
// The match of one read of one log file: the read cut into event texts, and what the driver has taken
// of them.
//
// The watch makes one match per read that produced text: a `GenericMatch` for line-oriented logs (a
// line, a fixed number of lines or up to a separator per event) or, for NCR journals, an
// `XMLMatchUTF8` (or its UTF-16 form) that takes each record between a start and an end tag. The
// match scans the file's pending text followed by the new text, keeps the finished texts in order
// (its records) and the leftover that becomes the file's pending text, then applies the source's
// filters. The driver takes the accepted texts one by one (`front`, `popFront`); a match
// whose texts were not all taken stays with its file and is offered again first (WatchPath).
//
// The finished texts are views: of the scanned text, which the match keeps, or, for a text that
// scanning changed (line ends, a cut at the maximum size), of a string of the match's own. A text is
// copied once, when it becomes its event (`takeFrontText`); a text the filters drop is never copied.
//
// A match belongs to the driver thread that reads the file; the finished texts never change after
// `process`, so positions in the accepted list stay valid. It shares its file's path text (for the
// events made of it) but not the file's read state, which holds the match while its records wait.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logaudit/Filter.h"
#include "logaudit/records/ReadMark.h"
#include "logaudit/directives/WatchDirective.h"
#include "velto/events/Event.h"
#include "velto/queues/PushResult.h"

namespace LogAudit {

class WatchMatch {
public:
    // A finished text's position in the list and the filter that accepted it.
    typedef std::pair<std::size_t, std::shared_ptr<Filter>> Accepted;

    // Throws boost::bad_lexical_cast when the line value of line type 1 is not an unsigned number.
    WatchMatch(std::int32_t maxSize, const std::shared_ptr<WatchDirective>& directive,
               std::shared_ptr<const std::string> pathText);
    virtual ~WatchMatch();
    WatchMatch(const WatchMatch&) = delete;
    WatchMatch& operator=(const WatchMatch&) = delete;

    // Scans text, which is the file's pending text followed by the bytes of one read, and keeps it,
    // the number of finished texts, the leftover and byteCount (the bytes of the read, by which the
    // file's position advances when the match is committed). Returns the number of finished texts.
    std::uint64_t process(std::string text, std::uint64_t byteCount);

    // A match saved with records the driver had not taken yet (a stop came between): the records
    // become the finished texts, as if scanned, with the leftover and byte count they had.
    void restore(std::vector<std::string> texts, std::string leftover, std::uint64_t byteCount);
    // The accepted texts not taken yet, in order (the first one from its offer's event when it moved
    // there).
    std::vector<std::string> heldTexts() const;

    // The finished texts, in file order.
    const std::vector<std::string_view>& records() const { return _records; }
    bool empty() const { return _records.empty(); }
    std::uint64_t getCount() const { return _count; }
    const std::string& getLeftover() const { return _leftover; }
    std::uint64_t getByteCount() const { return _byteCount; }

    // Fills the accepted list from the finished texts in list order; true when it is not empty.
    bool applyFilters(const FilterList& filters);
    // The first accepted pair, or null when none is left.
    const Accepted* front() const { return _accepted.empty() ? nullptr : &_accepted.front(); }
    // Drops the first accepted pair and the offer made of it; true when pairs remain.
    bool popFront();
    // The event made of the first accepted text and what became of its offer, kept while a queue
    // refuses it: the next offer hands the same event only to the queues that refused it. Empty
    // before the first offer.
    struct Offer {
        // Of the service's event type, so that each offer hands it on without a converted copy of the
        // pointer (an atomic count change per record).
        std::shared_ptr<Velto::Event> event;
        Velto::EventOffer state;
    };
    Offer& frontOffer() { return _frontOffer; }
    std::size_t acceptedCount() const { return _accepted.size(); }
    std::string_view textOf(const Accepted& accepted) const { return _records[accepted.first]; }
    // The first accepted text, copied out to become the record of the front offer's event. Call only
    // with a front pair.
    std::string takeFrontText() const { return std::string(_records[_accepted.front().first]); }

    const std::shared_ptr<WatchDirective>& getDirective() const { return _directive; }
    // The path of the file read, in UTF-8, shared with the file's read state; empty when none was given.
    const std::string& getPathText() const;
    const std::shared_ptr<const std::string>& sharedPathText() const { return _pathText; }
    std::int32_t getMaxSize() const { return _maxSize; }
    std::uint32_t getLinesPerEvent() const { return _linesPerEvent; }
    // Where the match's text began in its file (set by the watch before the records are offered);
    // every event made of the match carries it.
    const std::shared_ptr<const ReadMark>& mark() const { return _mark; }
    void setMark(std::shared_ptr<const ReadMark> mark) { _mark = std::move(mark); }

    // Cuts text into events of at most maxSize characters: carriage returns dropped, line feeds
    // turned into blanks, empty pieces and single blanks dropped. With a leftover the last piece is
    // appended to it instead of ending an event.
    void addMessage(const char* text, std::size_t length, std::string* leftover);
    void addMessage(const std::string& text, std::string* leftover) { addMessage(text.data(), text.size(), leftover); }

protected:
    // Cuts text into finished texts appended to the records and writes the rest to leftover; true
    // when there are records. Texts that lie in the text given to `process` are kept as views of it.
    virtual bool scan(const std::string& text, std::string& leftover) = 0;

    void addRecord(const std::string& text, std::size_t position, std::size_t length)
    {
        addText(text.data() + position, length);
    }

private:
    // A view of the scanned text when the bytes lie in it, else of a copy of the match's own.
    void addText(const char* text, std::size_t length);
    void appendPiece(std::string& piece);

    std::string _scanned;
    // Texts that are not in the scanned text; a deque, so that the views of earlier ones stay valid.
    std::deque<std::string> _owned;
    std::vector<std::string_view> _records;
    std::shared_ptr<const std::string> _pathText;
    std::shared_ptr<WatchDirective> _directive;
    std::shared_ptr<const ReadMark> _mark;
    std::deque<Accepted> _accepted;
    Offer _frontOffer;
    std::uint64_t _count = 0;
    std::string _leftover;
    std::uint64_t _byteCount = 0;
    std::uint32_t _linesPerEvent = 1;
    std::int32_t _maxSize;
};

}  // namespace LogAudit
