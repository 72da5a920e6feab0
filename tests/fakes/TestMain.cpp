// Entry point of every test executable. Each test process gets a fresh, private state directory
// (ORVANE_STATE_DIR) that is removed when the process ends, so tests never see each other's hive,
// certificate store or event log.
#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    namespace fs = boost::filesystem;
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("orvane-test-%%%%-%%%%-%%%%");
    fs::create_directories(dir);
    fs::permissions(dir, fs::owner_all);
    ::setenv("ORVANE_STATE_DIR", (dir / "state").string().c_str(), 1);
    ::setenv("ORVANE_TEST_TMP", dir.string().c_str(), 1);

    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();

    boost::system::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
