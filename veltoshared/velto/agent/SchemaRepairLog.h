#pragma once
// What the settings schema repaired or dropped in the sources it checked, for whoever must tell the
// administrator (the import reports each such key with a WARNING).
//
// A SchemaRepairLog collects the reports of the schema steps that run on the thread that created it,
// for as long as it lives; the schema checks a source on the thread that loads or imports it. Logs
// nest: a newer one collects until it ends, then the older one collects again. Reports made while no
// log lives on the thread are not kept. A report never holds a secret's value.
#include <string>
#include <vector>

namespace Velto {

class SettingsLoadContext;
class SettingsSource;

struct SchemaRepair {
    // The source whose value it was; only compared, never used.
    const SettingsSource* source = nullptr;
    std::string section;
    std::string key;
    // The source's value as it may be shown: HiddenValueText for a secret.
    std::string value;
    // Dropped: the source does not supply the key at all. Otherwise its value was replaced.
    bool dropped = false;
    // Why: the validator's message, with a secret's value hidden.
    std::string reason;
    // The value that took the place of the source's; HiddenValueText for a secret.
    std::string replacement;

    // One line for the administrator: the key, what happened to it and why.
    std::string describe() const;
};

class SchemaRepairLog {
public:
    SchemaRepairLog();
    ~SchemaRepairLog();
    SchemaRepairLog(const SchemaRepairLog&) = delete;
    SchemaRepairLog& operator=(const SchemaRepairLog&) = delete;

    // What was repaired or dropped in the given source: one entry per key, in the order of their
    // first report (a later check of the same key does not add another).
    std::vector<SchemaRepair> of(const SettingsSource& source) const;

    // Called by the schema steps: a value of the context's source was replaced (dropped false) or the
    // key is not supplied (dropped true). Callers pass value, reason and replacement already cleared
    // of secrets.
    static void report(const SettingsLoadContext& context, const std::string& section, const std::string& key,
                       const std::string& value, bool dropped, const std::string& reason,
                       const std::string& replacement = std::string());

private:
    std::vector<SchemaRepair> _repairs;
    SchemaRepairLog* _previous;
};

}  // namespace Velto
