/*
 * Runs a table of registry paths through one validator and compares each outcome with kAccepted or
 * the exact refusal text. The table covers the root name, the length limit and the existence of
 * the key, so the key is created before the table runs and deleted afterwards to show the answer
 * change. An empty path, a bare root and a value name directly under a root pass without a created
 * key.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/ValidationResult.h"
#include "velto/validators/RegistryPathValidator.h"
#include "velto/platform/registry/WinRegistry.h"

namespace {

using OrvaneTest::kAccepted;
using OrvaneTest::validationResult;

TEST(RegistryPathValidatorTest, LengthRootAndExistingKey)
{
    // Each test has a private hive; create the key that holds the event-source-id value.
    const Velto::WinRegistry key(Velto::WinRegistry::rootKeyFromName("HKEY_LOCAL_MACHINE"),
                                 "SOFTWARE\\OrvaneTest\\Identity");
    ASSERT_TRUE(key.createKey(""));

    // The last component is a value name. The test creates the Identity key but no EventSourceId
    // value, and the path still passes, so it is the key that must exist.
    const std::string existing = "HKEY_LOCAL_MACHINE\\SOFTWARE\\OrvaneTest\\Identity\\EventSourceId";
    const std::string missing = "HKEY_LOCAL_MACHINE\\SOFTWARE\\OrvaneTest\\Missing\\EventSourceId";
    const std::string otherRoot = "HKEY_CURRENT_USER\\SOFTWARE\\OrvaneTest\\Identity\\EventSourceId";
    // The root and its backslash take 19 characters, and 19 + 237 = 256 is one over the limit. A
    // value name right under the root would otherwise pass, so length alone decides here.
    const std::string tooLong = "HKEY_LOCAL_MACHINE\\" + std::string(237, 'k');
    // 19 + 8 + 228 = 255 is still allowed, so the refusal expected is the one for the absent key.
    const std::string longest = "HKEY_LOCAL_MACHINE\\Missing\\" + std::string(228, 'k');
    ASSERT_EQ(tooLong.size(), 256u);
    ASSERT_EQ(longest.size(), 255u);

    Velto::RegistryPathValidator validator("");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", kAccepted},
        {"HKEY_CLASSES_ROOT", kAccepted},
        {"HKEY_CURRENT_USER", kAccepted},
        {"HKEY_LOCAL_MACHINE", kAccepted},
        {"HKEY_USERS", kAccepted},
        {"HKEY_CURRENT_CONFIG", kAccepted},
        {"HKEY_LOCAL_MACHINE\\AnyValueName", kAccepted},
        {existing, kAccepted},
        // Key names compare without regard to case, as on Windows.
        {"HKEY_LOCAL_MACHINE\\software\\orvanetest\\IDENTITY\\EventSourceId", kAccepted},
        {missing, "Registry Path " + missing + " does not exists."},
        {otherRoot, "Registry Path " + otherRoot + " does not exists."},
        {longest, "Registry Path " + longest + " does not exists."},
        {"hkey_local_machine\\SOFTWARE\\x", "Registry Path contains invalid root key: hkey_local_machine\\SOFTWARE\\x"},
        {"HKLM\\SOFTWARE\\x", "Registry Path contains invalid root key: HKLM\\SOFTWARE\\x"},
        {"\\HKEY_LOCAL_MACHINE\\x", "Registry Path contains invalid root key: \\HKEY_LOCAL_MACHINE\\x"},
        {"HKEY_LOCAL_MACHINE/SOFTWARE/x", "Registry Path contains invalid root key: HKEY_LOCAL_MACHINE/SOFTWARE/x"},
        {tooLong, "Registry Path is too long (more than 255 characters): " + tooLong},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validationResult(validator, c.first), c.second) << c.first;
    }

    // The registry is consulted on each validation: a key removed afterwards no longer passes.
    ASSERT_TRUE(key.deleteKey(""));
    EXPECT_EQ(validationResult(validator, existing), "Registry Path " + existing + " does not exists.");
}

}  // namespace
