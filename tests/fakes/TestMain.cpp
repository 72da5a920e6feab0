// Entry point of every test executable. Each test gets a fresh, private directory of its own: its
// state directory (ORVANE_STATE_DIR: registry hive, certificate store, key containers, event log)
// and its scratch space (ORVANE_TEST_TMP), removed when the test ends. The process-wide objects
// that would carry one test's state into the next (the open hive, the agent log's sinks and levels,
// the host-facts source, the iteration count of new password hashes) are put back as a fresh
// process has them, so a test passes the same whether ctest runs it alone or the whole executable
// runs in one process.
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "velto/base/Log.h"
#include "velto/crypto/PasswordAuth.h"
#include "velto/host/WinSystem.h"
#include "velto/platform/registry/WinRegistryApi.h"

namespace {

namespace fs = boost::filesystem;

// A new private directory (0700) inside `parent`.
fs::path makePrivateDirectory(const fs::path& parent, const char* pattern)
{
    const fs::path dir = parent / fs::unique_path(pattern);
    fs::create_directories(dir);
    fs::permissions(dir, fs::owner_all);
    return dir;
}

void pointEnvironmentAt(const fs::path& dir)
{
    ::setenv("ORVANE_STATE_DIR", (dir / "state").string().c_str(), 1);
    ::setenv("ORVANE_TEST_TMP", dir.string().c_str(), 1);
}

void resetProcessState()
{
    Velto::Platform::resetRegistryForTests();
    Velto::log::resetLogForTests();
    dynamic_cast<Velto::WinSystem&>(Velto::System::instance()).setSource(nullptr);
    PasswordAuth::setNewHashIterations(PasswordAuth::defaultIterations);
}

class FreshStatePerTest : public ::testing::EmptyTestEventListener {
public:
    explicit FreshStatePerTest(fs::path processDirectory) : _processDirectory(std::move(processDirectory)) {}

    void OnTestStart(const ::testing::TestInfo&) override
    {
        _testDirectory = makePrivateDirectory(_processDirectory, "test-%%%%-%%%%");
        pointEnvironmentAt(_testDirectory);
        resetProcessState();
    }

    void OnTestEnd(const ::testing::TestInfo&) override
    {
        // The hive is closed before its directory goes.
        resetProcessState();
        pointEnvironmentAt(_processDirectory);
        boost::system::error_code ec;
        fs::remove_all(_testDirectory, ec);
    }

private:
    fs::path _processDirectory;
    fs::path _testDirectory;
};

}  // namespace

int main(int argc, char** argv)
{
    // Code that runs outside a test (static objects, test discovery) still gets a private directory.
    const fs::path dir = makePrivateDirectory(fs::temp_directory_path(), "orvane-test-%%%%-%%%%-%%%%");
    pointEnvironmentAt(dir);

    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshStatePerTest(dir));
    const int rc = RUN_ALL_TESTS();

    Velto::Platform::resetRegistryForTests();
    boost::system::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
