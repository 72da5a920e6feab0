#include "velto/settings/SettingsVocabulary.h"

#include "velto/base/Log.h"

#include <utility>

namespace Velto {

const std::map<std::string, std::uint8_t, std::less<>>& sectionCodeTable()
{
    // Built on first use from the constant-initialised names, so it never sees a name without its
    // text. The list keeps the remote layer's word as code 13; since its text equals the "Remote"
    // section, which came first, that pair adds nothing and 13 stays a gap.
    static const std::map<std::string, std::uint8_t, std::less<>> table = [] {
        const std::pair<const char*, std::uint8_t> pairs[] = {
            {Section::Config, 1},      {Section::Network, 2}, {Section::Objective, 3},
            {Section::AdvObjective, 4}, {Section::FAM, 5},    {Section::RAM, 6},
            {Section::Log, 7},         {Section::Filter, 8},  {Section::Remote, 9},
            {Section::KOV, 10},        {Section::Certificate, 11}, {Section::State, 12},
            {RemoteLayerWord, 13},     {Section::Setup, 14},  {Section::Service, 15},
        };
        std::map<std::string, std::uint8_t, std::less<>> t;
        for (const auto& [name, code] : pairs) {
            t.emplace(name, code);  // keeps the first pair of a name
        }
        return t;
    }();
    return table;
}

std::uint8_t sectionCode(std::string_view sectionName)
{
    const auto& table = sectionCodeTable();
    const auto it = table.find(sectionName);
    return it == table.end() ? UnknownSectionCode : it->second;
}

const std::map<int, std::string>& agentLogLevelTable()
{
    return log::levelNames();
}

}  // namespace Velto
