#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "fakes/CryptoTestLog.h"
#include "ServiceTestSupport.h"
#include "velto/service/Loadable.h"

namespace {

using ServiceTest::CountingDriver;
using Velto::ModuleManager;

int loadedLines(const OrvaneTest::CryptoTestLog& log, const std::string& name)
{
    int count = 0;
    for (const auto& record : log.records()) {
        if (record.channel == "---" && record.message == "Module '" + name + "' has been loaded") {
            ++count;
        }
    }
    return count;
}

TEST(ModuleManagerTest, ModuleFollowsStartActivationAndStop)
{
    OrvaneTest::CryptoTestLog log;
    ModuleManager manager;
    auto driver = std::make_shared<CountingDriver>();
    manager.addModule("LogAudit", driver);
    EXPECT_EQ(manager.find("LogAudit"), driver);
    EXPECT_EQ(manager.findModule<CountingDriver>("LogAudit"), driver);
    EXPECT_EQ(manager.find("Other"), nullptr);

    // A destination report before the first start activates nothing: no module is loaded yet.
    manager.activateAll();
    EXPECT_EQ(driver->resumes, 0);

    // Two starts in a row start the driver once and log the loaded line once.
    manager.reevaluate();
    manager.reevaluate();
    EXPECT_EQ(driver->starts, 1);
    EXPECT_EQ(loadedLines(log, "LogAudit"), 1);
    EXPECT_FALSE(driver->active);

    manager.activateAll();
    EXPECT_TRUE(driver->active);
    manager.activateAll();  // a repeated activation reaches the driver again
    EXPECT_EQ(driver->resumes, 2);
    manager.deactivateAll();
    EXPECT_FALSE(driver->active);

    // Unloading deactivates, then stops.
    manager.activateAll();
    manager.unloadAll();
    EXPECT_FALSE(driver->active);
    EXPECT_FALSE(driver->running);
    EXPECT_EQ(driver->stops, 1);
    EXPECT_FALSE(manager.isLoaded("LogAudit"));

    // After a stop an activation does nothing until the next start.
    manager.activateAll();
    manager.deactivateAll();
    EXPECT_EQ(driver->resumes, 3);
    EXPECT_EQ(driver->pauses, 2);

    // A restart starts the driver again and logs the loaded line again.
    manager.reevaluate();
    EXPECT_EQ(driver->starts, 2);
    EXPECT_EQ(loadedLines(log, "LogAudit"), 2);
    manager.unloadAll();
    manager.unloadAll();  // nothing loaded: nothing runs
    EXPECT_EQ(driver->stops, 2);
}

TEST(ModuleManagerTest, AddingUnderTheSameNameReplacesTheModule)
{
    ModuleManager manager;
    auto first = std::make_shared<CountingDriver>();
    auto second = std::make_shared<CountingDriver>();
    manager.addModule("LogAudit", first);
    manager.addModule("LogAudit", second);
    EXPECT_EQ(manager.modules().size(), 1u);
    manager.reevaluate();
    EXPECT_EQ(first->starts, 0);
    EXPECT_EQ(second->starts, 1);
}

// A module that fails ends the pass: its flag stays as it was, the modules after it in name order
// are not handled, and its mutex is released (the next pass runs).
TEST(ModuleManagerTest, FailingStartEndsThePassAndLeavesTheFlag)
{
    OrvaneTest::CryptoTestLog log;
    ModuleManager manager;
    auto a = std::make_shared<CountingDriver>();
    auto b = std::make_shared<CountingDriver>();
    manager.addModule("A", a);
    manager.addModule("B", b);
    a->failStart = true;
    EXPECT_THROW(manager.reevaluate(), std::runtime_error);
    EXPECT_EQ(b->starts, 0);
    EXPECT_EQ(loadedLines(log, "A"), 0);
    EXPECT_FALSE(manager.isLoaded("A"));
    a->failStart = false;
    manager.reevaluate();
    EXPECT_EQ(a->starts, 1);
    EXPECT_EQ(b->starts, 1);
}

TEST(ModuleManagerTest, FailingDeactivationFailsTheUnloadAndKeepsTheModuleLoaded)
{
    ModuleManager manager;
    auto driver = std::make_shared<CountingDriver>();
    manager.addModule("LogAudit", driver);
    manager.reevaluate();
    driver->failPause = true;
    EXPECT_THROW(manager.unloadAll(), std::runtime_error);
    EXPECT_EQ(driver->stops, 0);
    EXPECT_TRUE(manager.isLoaded("LogAudit"));
}

// Lost events go to the modules that are not loaded (a running module is not told); an empty list
// reaches nobody.
TEST(ModuleManagerTest, LostEventsReachOnlyStoppedModules)
{
    ModuleManager manager;
    auto driver = std::make_shared<CountingDriver>();
    manager.addModule("LogAudit", driver);
    const std::vector<std::shared_ptr<Velto::Event>> lost = {ServiceTest::message("lost")};
    manager.reevaluate();
    manager.readAgain(lost);
    EXPECT_TRUE(driver->lost.empty());
    manager.unloadAll();
    manager.readAgain({});
    EXPECT_TRUE(driver->lost.empty());
    manager.readAgain(lost);
    EXPECT_EQ(driver->lost, lost);
    EXPECT_FALSE(driver->lostWhileRunning);
}

}  // namespace
