#pragma once
// Another process holding the registry hive's write lock, as orvane-reg does while it stores a long
// change: a second connection to the hive's database that takes the write lock and keeps it until it is
// let go. While it lives, the hive's calls wait a moment for the lock instead of the product's 30
// seconds, so a call that meets it gives up at once. The hive must be open (written to once) before.
// The executable that uses it links SQLite.
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "velto/platform/files/StateDirectory.h"
#include "velto/platform/registry/WinRegistryApi.h"

namespace OrvaneTest {

class HeldHiveWriteLock {
public:
    HeldHiveWriteLock() : _previousWait(Velto::Platform::setRegistryBusyWaitForTests(kWaitMs))
    {
        const std::string path = Velto::Platform::stateDirectory() + "/registry.db";
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~HeldHiveWriteLock()
    {
        letGo();
        Velto::Platform::setRegistryBusyWaitForTests(_previousWait);
    }
    HeldHiveWriteLock(const HeldHiveWriteLock&) = delete;
    HeldHiveWriteLock& operator=(const HeldHiveWriteLock&) = delete;

    // Ends the other process's transaction, storing nothing.
    void letGo()
    {
        if (_db != nullptr) {
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(_db);
            _db = nullptr;
        }
    }

private:
    static constexpr int kWaitMs = 50;
    int _previousWait;
    sqlite3* _db = nullptr;
};

}  // namespace OrvaneTest
