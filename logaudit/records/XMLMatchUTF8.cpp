#include "logaudit/records/XMLMatchUTF8.h"

#include "velto/base/Log.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg;

}  // namespace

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
            position = start;
            recordOpen = true;
            break;
        }
        const std::size_t end = endTag + _endTag.size();
        std::size_t length = end - start;
        if (length > maxSize) {
            VELTO_LOG(lg, ERROR)
                << "Tag contents is greater than the maximum allowed message size. This message will be truncated.";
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
        const std::size_t next = text.find(_startTag, position);
        recordOpen = next != std::string::npos;
        if (recordOpen) {
            position = next;
        }
    }
    if (!recordOpen) {
        const std::size_t keep = _startTag.size() - 1;
        if (text.size() - position > keep) {
            position = text.size() - keep;
        }
    }
    leftover.assign(text, position, std::string::npos);
    return !empty();
}

}  // namespace LogAudit
