#pragma once
// The match of a line-oriented log source (see WatchMatch.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "logaudit/records/LineSeparator.h"
#include "logaudit/records/WatchMatch.h"

namespace LogAudit {

// Lines, a fixed number of lines, or text up to a separator, per event.
class GenericMatch : public WatchMatch {
public:
    GenericMatch(const LineSeparator& separator, std::int32_t maxSize, const std::shared_ptr<WatchDirective>& directive,
                 std::shared_ptr<const std::string> pathText);
    ~GenericMatch() override;

    bool scan(const std::string& text, std::string& leftover) override;

private:
    // The separator proper at or after from: its begin and end, false when there is none.
    bool findSeparator(const std::string& text, std::size_t from, std::size_t& begin, std::size_t& end) const;

    const LineSeparator& _separator;
};

}  // namespace LogAudit
