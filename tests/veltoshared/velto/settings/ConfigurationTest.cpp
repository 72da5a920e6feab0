/*
 * Checks a module configuration through its interfaces: a minimal implementation is locked as a
 * Velto::Configuration, probed from a second thread, asked for a peer, and cleared through the
 * base reference.
 */
#include <memory>
#include <string>
#include <thread>

#include <boost/thread/lock_guard.hpp>
#include <gtest/gtest.h>

#include "velto/agent/AgentModuleConfiguration.h"

namespace {

// A module configuration of the smallest kind, to exercise the interface and its lock.
class ExampleConfiguration : public Velto::AgentModule::Configuration {
public:
    void clear() override { entries.clear(); }
    void load(Velto::SettingsLock&, Velto::Settings&) override {}
    void save(Velto::SettingsLock&, Velto::Settings&) override {}
    std::shared_ptr<void> unusedHook() override { return nullptr; }
    bool acceptEntry(const std::string& section, const std::string&, const std::string& source) override
    {
        // Only the combination is refused: ("Filter", "LR") gives false, while ("Log", "LR") or
        // "Filter" from another source gives true.
        return !(section == "Filter" && source == "LR");
    }
    void validate(std::int32_t, Velto::SettingsLoadContext&) override {}
    std::int32_t upgradeSchema(std::int32_t, Velto::SettingsLoadContext&) override { return 5000; }
    std::shared_ptr<Velto::AgentModule::Configuration> create() override
    {
        return std::make_shared<ExampleConfiguration>();
    }

    // Not empty at the start, so that the clear() at the end of the test has something to remove.
    std::string entries = "x";
};

TEST(ConfigurationTest, ModuleConfigurationIsLockableAndCreatesEmptyPeers)
{
    std::shared_ptr<Velto::AgentModule::Configuration> configuration = std::make_shared<ExampleConfiguration>();
    {
        boost::lock_guard<Velto::Configuration> guard(*configuration);
        bool takenElsewhere = true;
        // The attempt comes from another thread because the guard belongs to this one. The flag
        // starts as true, so the check passes only if try_lock() really returned false.
        std::thread other([&] { takenElsewhere = configuration->try_lock(); });
        other.join();
        EXPECT_FALSE(takenElsewhere);
        EXPECT_TRUE(configuration->acceptEntry("Log", "Log1", "LR"));
        EXPECT_FALSE(configuration->acceptEntry("Filter", "Filter1", "LR"));
    }
    // The guard is gone, so the lock must be free again; a successful try_lock() needs its own
    // unlock().
    ASSERT_TRUE(configuration->try_lock());
    configuration->unlock();

    const auto peer = configuration->create();
    ASSERT_TRUE(peer);
    EXPECT_NE(peer, configuration);
    EXPECT_EQ(peer->unusedHook(), nullptr);

    Velto::Configuration& base = *configuration;
    base.clear();
    EXPECT_EQ(static_cast<ExampleConfiguration&>(*configuration).entries, "");
}

}  // namespace
