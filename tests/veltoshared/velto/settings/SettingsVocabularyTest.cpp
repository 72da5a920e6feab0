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

TEST(SettingsVocabulary, LevelTableInAscendingOrder)
{
    std::vector<int> numbers;
    std::vector<std::string> names;
    for (const auto& [number, name] : Velto::agentLogLevelTable()) {
        numbers.push_back(number);
        names.push_back(name);
    }
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 8, 9}));
    EXPECT_EQ(names, (std::vector<std::string>{"Error", "Warning", "Info", "Debug", "Trace"}));

    // The accepted "AgentLog" tokens are the numbers in decimal.
    std::vector<std::string> tokens;
    for (const auto& entry : Velto::agentLogLevelTable()) {
        tokens.push_back(std::to_string(entry.first));
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"1", "2", "3", "8", "9"}));
    for (const char* rejected : {"4", "0", "Error", "03"}) {
        EXPECT_EQ(std::find(tokens.begin(), tokens.end(), rejected), tokens.end()) << rejected;
    }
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
