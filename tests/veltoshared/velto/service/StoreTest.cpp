// The base of the file stores: a store that does not resolve paths itself uses them as written.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "velto/service/Store.h"

namespace fs = boost::filesystem;

namespace {

// A store held in memory; it does not override resolvePath.
class MemoryStore : public Velto::Store {
public:
    bool exists(const fs::path& path) override { return files.count(path.string()) != 0; }
    std::string read(const fs::path& path) override { return files.at(path.string()); }
    std::vector<fs::path> list() override
    {
        std::vector<fs::path> paths;
        for (const auto& f : files) {
            paths.emplace_back(f.first);
        }
        return paths;
    }
    void remove(const fs::path& path) override { files.erase(path.string()); }

    std::map<std::string, std::string> files;
};

TEST(StoreTest, TheBaseResolvesEveryPathToItself)
{
    MemoryStore store;
    Velto::Store& base = store;
    for (const std::string path : {"", "upgrade.zip", "dir/../x", "/abs/path.sig", "C:\\Temp\\a b.msi", "./a"}) {
        EXPECT_EQ(base.resolvePath(path).string(), path);
    }
    store.files["a"] = "content";
    EXPECT_TRUE(base.exists(base.resolvePath("a")));
    EXPECT_EQ(base.read("a"), "content");
    base.remove("a");
    EXPECT_TRUE(base.list().empty());
}

}  // namespace
