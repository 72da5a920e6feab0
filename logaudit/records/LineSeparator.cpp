/*
 * Builds the expression that separates lines: textFor makes the pattern text from a line type and
 * its value, and the constructor compiles such text and notes whether it is exactly the line-end
 * pattern.
 */
#include "logaudit/records/LineSeparator.h"

namespace LogAudit {

namespace {

const std::int32_t LINE_TYPE_SEPARATOR = 2;

}  // namespace

const char* const LineSeparator::LINE_END_TEXT = "([\\n\\x00])";

LineSeparator::LineSeparator(const std::string& text)
    : _expression(text, boost::regex::perl), _lineEnd(text == LINE_END_TEXT)
{
}

std::string LineSeparator::textFor(const WatchDirective::LineTypeValue& lineType)
{
    if (lineType.first != LINE_TYPE_SEPARATOR) {
        return LINE_END_TEXT;
    }
    std::string joined;
    std::string part;
    // Empty parts are skipped, so "; a;;b " gives "(a|b)". Parts are not escaped: expression
    // syntax in them stays active.
    auto endPart = [&]() {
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

}  // namespace LogAudit
