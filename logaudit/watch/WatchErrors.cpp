/*
 * Collects path and error pairs under one mutex and renders them as a single text, so a reader on
 * another thread sees a whole list.
 */
#include "logaudit/watch/WatchErrors.h"

#include "velto/base/common.h"

namespace LogAudit {

WatchErrors::WatchErrors(const std::shared_ptr<WatchDirective>& directive) : _directive(directive) {}

void WatchErrors::clear()
{
    std::lock_guard<std::mutex> guard(_mutex);
    _entries.clear();
}

void WatchErrors::add(const std::u16string& path, const std::error_code& error)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _entries.emplace_back(path, error);
}

std::string WatchErrors::toString() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    std::string text;
    // Entries keep their order of arrival, duplicates included, and the last one ends with a comma
    // too.
    for (const auto& entry : _entries) {
        text += Velto::utf16ToUtf8(entry.first);
        text += ": ";
        text += entry.second.message();
        text += ',';
    }
    return text;
}

}  // namespace LogAudit
