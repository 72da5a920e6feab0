#pragma once
// The paths a log source's watch could not examine in its latest scan, for the log-source page's
// column "LogErrors". The monitor thread adds, web threads read; one mutex.
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "logaudit/directives/WatchDirective.h"

namespace LogAudit {

class WatchErrors {
public:
    explicit WatchErrors(const std::shared_ptr<WatchDirective>& directive);

    void clear();
    void add(const std::u16string& path, const std::error_code& error);
    // For each entry: the path in UTF-8, ": ", the error's message and ","; empty text when none.
    std::string toString() const;

private:
    std::shared_ptr<WatchDirective> _directive;
    mutable std::mutex _mutex;
    std::vector<std::pair<std::u16string, std::error_code>> _entries;
};

}  // namespace LogAudit
