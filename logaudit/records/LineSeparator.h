#pragma once
#include <atomic>
#include <string>

#include <boost/regex.hpp>

#include "logaudit/directives/WatchDirective.h"

namespace LogAudit {

// What ends a line of a line-oriented source: the compiled expression, whose first capture group is
// the separator proper. Made once per watch from the source's line type and owned by the watch, which
// outlives its matches; the driver thread's matches read it.
class LineSeparator {
public:
    // One line feed or NUL: the separator of line types 0 and 1.
    static const char* const LINE_END_TEXT;

    // Throws boost::regex_error when the text does not compile.
    explicit LineSeparator(const std::string& text);
    LineSeparator(const LineSeparator&) = delete;
    LineSeparator& operator=(const LineSeparator&) = delete;

    // The separator text of a source's line type and value: the line-end text, or for line type 2
    // the value's parts (cut at runs of ';' and ' ') joined with '|' in one group.
    static std::string textFor(const WatchDirective::LineTypeValue& lineType);

    const boost::regex& expression() const { return _expression; }
    // The line-end separator, searched for without the expression library.
    bool isLineEnd() const { return _lineEnd; }
    // The expression library's failures are logged once per separator.
    std::atomic<bool>& failureLogged() const { return _failureLogged; }

private:
    boost::regex _expression;
    bool _lineEnd;
    mutable std::atomic<bool> _failureLogged{false};
};

}  // namespace LogAudit
