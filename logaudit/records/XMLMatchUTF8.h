#pragma once
// The match of an NCR journal in UTF-8 or 8-bit text (see WatchMatch.h).
#include <cstdint>
#include <memory>
#include <string>

#include "logaudit/records/WatchMatch.h"

namespace LogAudit {

// NCR journal records, each from "<" + tag name up to "</" + tag name + ">", in UTF-8 or 8-bit text.
class XMLMatchUTF8 : public WatchMatch {
public:
    XMLMatchUTF8(const std::string& tagName, std::int32_t maxSize, const std::shared_ptr<WatchDirective>& directive,
                 std::shared_ptr<const std::string> pathText);
    ~XMLMatchUTF8() override;

    bool scan(const std::string& text, std::string& leftover) override;

protected:
    const std::string& startTag() const { return _startTag; }

private:
    std::string _startTag;
    std::string _endTag;
};

}  // namespace LogAudit
