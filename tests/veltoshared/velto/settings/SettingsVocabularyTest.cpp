#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velto/settings/SettingsVocabulary.h"

namespace {

TEST(SettingsVocabulary, SectionCodes)
{
    const std::pair<const char*, int> known[] = {
        {"Config", 1}, {"Network", 2}, {"Objective", 3}, {"AdvObjective", 4}, {"FAM", 5},
        {"RAM", 6},    {"Log", 7},     {"Filter", 8},    {"Remote", 9},       {"KOV", 10},
        {"Certificate", 11}, {"State", 12}, {"Setup", 14}, {"Service", 15},
    };
    for (const auto& [name, code] : known) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Velto::sectionCode(name), code);
    }
    EXPECT_EQ(Velto::sectionCodeTable().size(), 14u);
    for (const auto& [name, code] : Velto::sectionCodeTable()) {
        EXPECT_NE(code, 13) << name;  // 13 is a gap kept by the manager protocol
    }
    EXPECT_EQ(Velto::sectionCode(Velto::RemoteLayerWord), 9);
    EXPECT_EQ(Velto::sectionCode(Velto::Section::State), 12);
}

TEST(SettingsVocabulary, NamesOutsideTheTableHaveCode16)
{
    const char* const names[] = {"", "config", "CONFIG", "Objective ", " Log", "LogAudit", "Remote-Remote", "Heartbeat"};
    for (const char* name : names) {
        EXPECT_EQ(Velto::sectionCode(name), 16) << '"' << name << '"';
    }
    EXPECT_EQ(Velto::UnknownSectionCode, 16);
    // A name with an embedded NUL is not its prefix.
    EXPECT_EQ(Velto::sectionCode(std::string_view("Log\0x", 5)), 16);
}

// A stored Config "AgentLog" number names its level; the agent-log page offers the levels from the
// least to the most verbose and stores the number of the name picked.
TEST(SettingsVocabulary, AgentLogLevelsAreFoundByNumberAndByName)
{
    const auto& levels = Velto::agentLogLevelTable();
    const auto nameOf = [&levels](int number) {
        const auto found = levels.find(number);
        return found == levels.end() ? std::string("(none)") : found->second;
    };
    const auto numberOf = [&levels](const std::string& name) {
        const auto found = std::find_if(levels.begin(), levels.end(),
                                        [&name](const auto& level) { return level.second == name; });
        return found == levels.end() ? -1 : found->first;
    };

    // The edges: the least and the most verbose level, and both sides of the gap after Info.
    EXPECT_EQ(nameOf(1), "Error");
    EXPECT_EQ(nameOf(3), "Info");
    EXPECT_EQ(nameOf(8), "Debug");
    EXPECT_EQ(nameOf(9), "Trace");
    for (const int outside : {-1, 0, 4, 7, 10}) {
        EXPECT_EQ(nameOf(outside), "(none)") << outside;
    }
    EXPECT_EQ(levels.begin()->second, "Error");
    EXPECT_EQ(levels.rbegin()->second, "Trace");

    // A name picked on the page gives back the number it is stored as.
    for (const auto& level : levels) {
        EXPECT_EQ(numberOf(level.second), level.first) << level.second;
    }
    EXPECT_EQ(numberOf("Warning"), 2);
}

TEST(SettingsVocabulary, NumberedKeys)
{
    using namespace Velto;
    EXPECT_EQ(makeNumberedKey(DestinationGroup::Prefix, 1, DestinationGroup::Host), "Destination1Host");
    EXPECT_EQ(makeNumberedKey(FileOutputGroup::Prefix, 1, FileOutputGroup::FileName), "FileOutput1FileName");
    EXPECT_EQ(makeNumberedKey(DestinationGroup::Prefix, 10, DestinationGroup::Host), "Destination10Host");
    EXPECT_EQ(makeNumberedKey(DestinationGroup::Prefix, 2, DestinationGroup::TLSAuthKey), "Destination2TLSAuthKey");
    EXPECT_EQ(makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey), "KOV1AuthKey");
    // Other integer widths compose the same text.
    EXPECT_EQ(makeNumberedKey(KOVGroup::Prefix, std::uint16_t(65535), KOVGroup::Port), "KOV65535Port");
    EXPECT_EQ(makeNumberedKey(FileOutputGroup::Prefix, std::size_t(12), FileOutputGroup::Format), "FileOutput12Format");
    EXPECT_EQ(makeNumberedKey("Log", 0, ""), "Log0");
    EXPECT_EQ(makeNumberedKey(std::string("Filter"), -1, std::string("")), "Filter-1");
}

}  // namespace
