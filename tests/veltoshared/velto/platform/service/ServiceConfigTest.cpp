// The service account query over service records in the registry hive.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velto/platform/service/ServiceConfig.h"
#include "velto/platform/registry/WinRegistry.h"
#include "velto/platform/registry/WinRegistryApi.h"

namespace {

using namespace Velto::Platform;

// Each test puts a service record under the services key of HKEY_LOCAL_MACHINE, asks
// queryServiceAccount for the account by service name, and checks status, error code and account
// together. Records are written through raw registry calls, or prepared with WinRegistry where a
// key has to be created bare or removed. No fixture clears anything, so the tests rely on starting
// with a hive that holds no record for the queried service; the test of the empty hive would
// otherwise find one.
const std::string kServiceKey = std::string(ServicesKeyPath) + "\\Orvane";

// Writes one value of any type into the service record (created as needed).
void writeRecordValue(const std::string& name, DWORD type, const std::string& data)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The bytes are stored exactly as given, so a caller that wants a terminated string must put
    // the null into data itself, and an empty data stores zero bytes.
    EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(ServiceConfigTest, ReadsTheAccountOfAnInstalledService)
{
    const std::vector<std::string> accounts{"LocalSystem", ".\\svc-orvane", "NT AUTHORITY\\LocalService"};
    for (const auto& account : accounts) {
        SCOPED_TRACE(account);
        // The appended null is part of the stored value and must not come back in the account:
        // "LocalSystem" is stored as 12 bytes and read as 11 letters.
        writeRecordValue("ObjectName", REG_SZ, account + std::string(1, '\0'));
        const auto query = queryServiceAccount("Orvane");
        EXPECT_EQ(query.status, ServiceQueryStatus::Success);
        EXPECT_EQ(query.account, account);
        EXPECT_EQ(query.errorCode, ERROR_SUCCESS);
    }
}

TEST(ServiceConfigTest, ServiceNamesCompareWithoutRegardToCase)
{
    // Length 12 takes the eleven letters and the literal's own terminating null.
    writeRecordValue("ObjectName", REG_SZ, std::string("LocalSystem", 12));
    const auto query = queryServiceAccount("ORVANE");
    EXPECT_EQ(query.status, ServiceQueryStatus::Success);
    EXPECT_EQ(query.account, "LocalSystem");
}

TEST(ServiceConfigTest, AnEmptyHiveHasNoService)
{
    const auto query = queryServiceAccount("Orvane");
    EXPECT_EQ(query.status, ServiceQueryStatus::ServiceUnavailable);
    EXPECT_EQ(query.errorCode, 1060);  // ERROR_SERVICE_DOES_NOT_EXIST
    EXPECT_TRUE(query.account.empty());
}

TEST(ServiceConfigTest, AnotherServiceDoesNotAnswerForOurs)
{
    Velto::WinRegistry services(HKEY_LOCAL_MACHINE, ServicesKeyPath);
    ASSERT_TRUE(services.createKey("OtherAgent"));
    // The services key itself exists by now, so an empty name, whose path would lead to that key,
    // must not count as a service.
    for (const std::string name : {"Orvane", ""}) {
        SCOPED_TRACE(name);
        const auto query = queryServiceAccount(name);
        EXPECT_EQ(query.status, ServiceQueryStatus::ServiceUnavailable);
        EXPECT_EQ(query.errorCode, 1060);
    }
}

TEST(ServiceConfigTest, ABrokenRecordIsAQueryFailure)
{
    struct Case {
        const char* name;
        DWORD type;
        std::string data;
        LONG code;
    };
    const Case cases[] = {
        {"no account value", REG_SZ, "", ERROR_FILE_NOT_FOUND},
        {"account not a string", REG_DWORD, std::string(4, '\1'), 13},                 // ERROR_INVALID_DATA
        {"account too long", REG_SZ, std::string(ServiceConfigBufferSize + 1, 'a'), 122},  // ERROR_INSUFFICIENT_BUFFER
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Velto::WinRegistry services(HKEY_LOCAL_MACHINE, ServicesKeyPath);
        // Without this an ObjectName from the previous case would survive, since writing a value
        // does not clear the others.
        services.deleteKey("Orvane");
        // This case needs a record that exists but has no ObjectName; with no record at all the
        // answer would be ServiceUnavailable and 1060.
        if (c.code == ERROR_FILE_NOT_FOUND) {
            writeRecordValue("DisplayName", REG_SZ, std::string("Orvane", 7));
        } else {
            writeRecordValue("ObjectName", c.type, c.data);
        }
        const auto query = queryServiceAccount("Orvane");
        EXPECT_EQ(query.status, ServiceQueryStatus::QueryFailed);
        EXPECT_EQ(query.errorCode, c.code);
        EXPECT_TRUE(query.account.empty());
    }
}

TEST(ServiceConfigTest, AnAccountFillingTheWholeBufferIsRead)
{
    // The letters and the null together are exactly ServiceConfigBufferSize bytes, the longest
    // value that still fits.
    const std::string account(ServiceConfigBufferSize - 1, 'a');
    writeRecordValue("ObjectName", REG_SZ, account + std::string(1, '\0'));
    const auto query = queryServiceAccount("Orvane");
    EXPECT_EQ(query.status, ServiceQueryStatus::Success);
    EXPECT_EQ(query.account, account);
}

}  // namespace
