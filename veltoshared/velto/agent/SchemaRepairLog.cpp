/*
 * Routes repair reports from static schema code to the newest log object on the calling thread, so
 * that object need not be passed around. Construction and destruction push and pop a per-thread
 * chain, and reading filters the gathered entries by source address.
 */
#include "velto/agent/SchemaRepairLog.h"

#include <algorithm>

#include "velto/settings/SettingsSource.h"

namespace Velto {

namespace {

thread_local SchemaRepairLog* currentLog = nullptr;

}  // namespace

std::string SchemaRepair::describe() const
{
    std::string text = section + "." + key + ": \"" + value + "\" was ";
    text += dropped ? std::string("dropped") : "replaced by \"" + replacement + "\"";
    if (!reason.empty()) {
        text += " (" + reason + ")";
    }
    return text;
}

SchemaRepairLog::SchemaRepairLog() : _previous(currentLog)
{
    currentLog = this;
}

SchemaRepairLog::~SchemaRepairLog()
{
    // Correct only when logs end on the thread that made them, in reverse order of creation, as
    // scoped objects do; otherwise the head could point to an ended log.
    currentLog = _previous;
}

std::vector<SchemaRepair> SchemaRepairLog::of(const SettingsSource& source) const
{
    std::vector<SchemaRepair> found;
    for (const auto& repair : _repairs) {
        if (repair.source != &source) {
            continue;
        }
        // The first report wins: if a key is replaced and later dropped, only the replacement is
        // returned.
        const bool known = std::any_of(found.begin(), found.end(), [&](const SchemaRepair& earlier) {
            return earlier.section == repair.section && earlier.key == repair.key;
        });
        if (!known) {
            found.push_back(repair);
        }
    }
    return found;
}

void SchemaRepairLog::report(const SettingsLoadContext& context, const std::string& section, const std::string& key,
                             const std::string& value, bool dropped, const std::string& reason,
                             const std::string& replacement)
{
    if (currentLog == nullptr) {
        return;
    }
    SchemaRepair repair;
    repair.source = &context.source;
    repair.section = section;
    repair.key = key;
    repair.value = value;
    repair.dropped = dropped;
    repair.reason = reason;
    repair.replacement = replacement;
    currentLog->_repairs.push_back(std::move(repair));
}

}  // namespace Velto
