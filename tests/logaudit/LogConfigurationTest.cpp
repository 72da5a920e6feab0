// The log module's configuration over real registry layers: loading, saving and numbered keys,
// policy precedence, edits of the pages, and the legacy upgrade of one layer.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <boost/regex.hpp>
#include <boost/thread/lock_guard.hpp>
#include <gtest/gtest.h>

#include "fakes/FakeHostFacts.h"
#include "fakes/MemorySettingsSource.h"
#include "fakes/TestAgentSettings.h"
#include "logaudit/Configuration.h"
#include "logaudit/NumberedEntries.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsSource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace {

using OrvaneTest::RegistrySeed;
using OrvaneTest::registryText;

const std::string kLocal = Velto::localSettingsKeyPath();
const std::string kSgp = Velto::superGroupPolicyKeyPath(true);

std::string directiveText(const std::string& dir, const std::string& uuid)
{
    return "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + dir +
           "\"filefilter=\"*.log\"features=0state=1uuid=" + uuid;
}

std::string filterText(const std::string& pattern, const std::string& uuid)
{
    return "criticality=1,6,6,6,3,3,0,0,0,0match=\"" + pattern + "\"regex=0state=1uuid=" + uuid;
}

std::shared_ptr<OrvaneTest::FakeHostFacts> oneAdapter()
{
    auto facts = std::make_shared<OrvaneTest::FakeHostFacts>();
    facts->adapterList.push_back(OrvaneTest::ethernet("eth0", {"10.0.0.5"}, false));
    return facts;
}

// Agent settings over the registry layers with the log module's configuration registered.
class LogConfiguration : public ::testing::Test {
protected:
    LogConfiguration() : _facts(oneAdapter()), _scoped(_facts) {}

    void SetUp() override { RegistrySeed(kLocal, "Network").dword("SyslogPriority", 5); }

    // Loads fresh settings from the layers as seeded.
    void load()
    {
        settings = std::make_unique<OrvaneTest::TestAgentSettings>();
        config = std::make_shared<LogAudit::Configuration>(2);
        settings->addModuleConfiguration(Velto::Product::LogAuditModule, config);
        layers = std::make_unique<Velto::RegistryLayerSources>();
        layers->registerWith(*settings);
        ASSERT_TRUE(settings->load(0));
    }
    void save() { ASSERT_TRUE(settings->save()); }

    std::vector<std::string> uuids(const LogAudit::DirectiveList& list)
    {
        std::vector<std::string> out;
        for (const auto& entry : list) {
            out.push_back(entry->getUuid());
        }
        return out;
    }
    std::vector<std::string> uuids(const LogAudit::FilterList& list)
    {
        std::vector<std::string> out;
        for (const auto& entry : list) {
            out.push_back(entry->getUuid());
        }
        return out;
    }

    std::shared_ptr<OrvaneTest::FakeHostFacts> _facts;
    OrvaneTest::ScopedHostFacts _scoped;
    std::unique_ptr<Velto::RegistryLayerSources> layers;
    std::unique_ptr<OrvaneTest::TestAgentSettings> settings;
    std::shared_ptr<LogAudit::Configuration> config;
};

// The default filter is in force only because nothing is stored: a save of other settings never
// stores it, so that a filter stored later, or one behind a gap, is not joined by an "Include *" nobody
// saved. Once a page changes the filter list, the list it shows, the default among them, is stored.
TEST_F(LogConfiguration, WithoutFiltersTheDefaultFilterLoadsAndIsStoredOnlyOnceChanged)
{
    RegistrySeed(kLocal, "Log").text("Log1", directiveText("/var/log", "d1"));
    load();
    EXPECT_EQ(config->getMaxMessageSize(), 16384);
    EXPECT_TRUE(config->getFileCheckPast());
    EXPECT_FALSE(config->getIISLogFlush());
    EXPECT_FALSE(config->getHostText().empty());
    ASSERT_EQ(config->getFilters().size(), 1u);
    EXPECT_TRUE(config->isDefaultFilter(config->getFilters()[0]));
    EXPECT_EQ(config->getFilters()[0]->getSource(), "LR");

    auto copy = config->copyDirective("d1");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->stateNumber(), 2);
    {
        boost::lock_guard<LogAudit::Configuration> guard(*config);
        config->saveDirective(copy);
    }
    save();
    EXPECT_EQ(registryText(kLocal, "Filter", "Filter1"), boost::none);
    EXPECT_EQ(registryText(kLocal, "Log", "Log1"), directiveText("/var/log", "d1"));
    for (const auto& directive : config->getDirectives()) {
        EXPECT_NE(directive->stateNumber(), 2);
    }

    load();
    ASSERT_EQ(config->getFilters().size(), 1u);
    auto changed = config->copyFilter(config->getFilters()[0]->getUuid());
    ASSERT_TRUE(changed);
    changed->setPattern(LogAudit::Filter::INCLUDE, "*", 0);
    const std::string uuid = changed->getUuid();
    config->saveFilter(changed);
    save();
    EXPECT_EQ(registryText(kLocal, "Filter", "Filter1"), filterText("*", uuid));
    load();
    ASSERT_EQ(config->getFilters().size(), 1u);
    EXPECT_EQ(config->getFilters()[0]->getUuid(), uuid);
    EXPECT_FALSE(config->isDefaultFilter(config->getFilters()[0]));
}

TEST_F(LogConfiguration, NumberedKeysEndAtTheFirstGapAndSavesRenumber)
{
    RegistrySeed(kLocal, "Log")
        .text("Log1", directiveText("/a", "d1"))
        .text("Log2", directiveText("/b", "d2"))
        .text("Log4", directiveText("/d", "d4"));
    RegistrySeed filters(kLocal, "Filter");
    for (int n = 1; n <= 5; ++n) {
        filters.text("Filter" + std::to_string(n), filterText("f" + std::to_string(n), "f" + std::to_string(n)));
    }
    load();
    EXPECT_EQ(uuids(config->getDirectives()), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(config->entriesNotTaken(),
              (std::vector<std::string>{"Log.Log4 in Registry:" + kLocal +
                                        " is behind a gap in the numbering (no layer holds Log.Log3): it is not "
                                        "followed"}));
    config->removeFilter("f3");
    config->removeFilter("no-such-uuid");
    save();
    EXPECT_EQ(registryText(kLocal, "Log", "Log4"), directiveText("/d", "d4"));
    EXPECT_EQ(registryText(kLocal, "Filter", "Filter3"), filterText("f4", "f4"));
    EXPECT_EQ(registryText(kLocal, "Filter", "Filter4"), filterText("f5", "f5"));
    EXPECT_EQ(registryText(kLocal, "Filter", "Filter5"), boost::none);
}

// A save keeps each entry that the load skipped at its number, in whatever layer it is, and the entries
// numbered after it at theirs: moved one number down, a local entry would land under the manager's
// entry of that number, or in place of the entry the agent cannot take.
TEST_F(LogConfiguration, ASaveKeepsAnEntryTheLoadSkippedAndTheOnesAfterItAtTheirNumbers)
{
    const std::string remote = Velto::remoteSettingsKeyPath();
    const std::string badSource =
        "logtype=12logval=\"My App\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"/b\""
        "filefilter=\"*.log\"features=0state=1uuid=d2";
    struct Case {
        const char* name;
        std::string layer;  // where the source the agent cannot take is stored
    };
    for (const Case& c : {Case{"in the local layer", kLocal}, Case{"in the manager's layer", remote}}) {
        SCOPED_TRACE(c.name);
        Velto::WinRegistry(Velto::Platform::HKEY_LOCAL_MACHINE, kLocal).deleteKey("Log");
        Velto::WinRegistry(Velto::Platform::HKEY_LOCAL_MACHINE, remote).deleteKey("");
        RegistrySeed(kLocal, "Log").text("Log1", directiveText("/a", "d1")).text("Log3", directiveText("/c", "d3"));
        RegistrySeed(c.layer, "Log").text("Log2", badSource);
        load();
        EXPECT_EQ(uuids(config->getDirectives()), (std::vector<std::string>{"d1", "d3"}));
        auto changed = config->copyDirective("d3");
        ASSERT_TRUE(changed);
        changed->set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, ""), LogAudit::makeLineType(0, ""),
                     "/c2", "*.log");
        config->saveDirective(changed);
        save();
        EXPECT_EQ(registryText(kLocal, "Log", "Log1"), directiveText("/a", "d1"));
        EXPECT_EQ(registryText(kLocal, "Log", "Log2"),
                  c.layer == kLocal ? boost::optional<std::string>(badSource) : boost::none);
        EXPECT_EQ(registryText(kLocal, "Log", "Log3"), directiveText("/c2", "d3"));
        load();
        EXPECT_EQ(uuids(config->getDirectives()), (std::vector<std::string>{"d1", "d3"}));
    }
}

TEST_F(LogConfiguration, ALocalKeyNumberedZeroIsRenumberedNotDuplicated)
{
    RegistrySeed(kLocal, "Filter").text("Filter0", filterText("a", "f0")).text("Filter1", filterText("b", "f1"));
    RegistrySeed(kLocal, "Log").text("Log0", directiveText("/a", "d0"));
    load();
    EXPECT_EQ(uuids(config->getFilters()), (std::vector<std::string>{"f0", "f1"}));
    save();
    EXPECT_EQ(registryText(kLocal, "Filter", "Filter0"), boost::none);
    EXPECT_EQ(registryText(kLocal, "Filter", "Filter1"), filterText("a", "f0"));
    EXPECT_EQ(registryText(kLocal, "Filter", "Filter2"), filterText("b", "f1"));
    EXPECT_EQ(registryText(kLocal, "Log", "Log0"), boost::none);
    load();
    EXPECT_EQ(uuids(config->getFilters()), (std::vector<std::string>{"f0", "f1"}));
    EXPECT_EQ(uuids(config->getDirectives()), (std::vector<std::string>{"d0"}));
}

TEST_F(LogConfiguration, PagesEditTheListsByUuid)
{
    RegistrySeed(kLocal, "Log")
        .text("Log1", directiveText("/a", "d1"))
        .text("Log2", directiveText("/b", "d2"))
        .text("Log3", directiveText("/c", "d3"));
    RegistrySeed(kLocal, "Filter").text("Filter1", filterText("a", "f1")).text("Filter2", filterText("b", "f2"));
    load();
    boost::lock_guard<LogAudit::Configuration> guard(*config);
    auto replacement = std::make_shared<LogAudit::WatchDirective>("/z/app.log");
    replacement->setUuid("d3");
    config->saveDirective(replacement);
    EXPECT_EQ(uuids(config->getDirectives()), (std::vector<std::string>{"d1", "d2", "d3"}));
    EXPECT_EQ(config->getDirectives()[2]->getBaseDirectory(), "/z");

    config->moveFilterUp("f1");
    config->moveFilterDown("f2");
    EXPECT_EQ(uuids(config->getFilters()), (std::vector<std::string>{"f1", "f2"}));
    config->moveFilterDown("f1");
    EXPECT_EQ(uuids(config->getFilters()), (std::vector<std::string>{"f2", "f1"}));
    EXPECT_FALSE(config->copyFilter("none"));

    // A text form that would not read back is refused, and the list stays as it was.
    auto quoted = config->copyFilter("f1");
    quoted->setPattern(LogAudit::Filter::INCLUDE, "a\"b", 0);
    EXPECT_THROW(config->saveFilter(quoted), std::invalid_argument);
    EXPECT_EQ(config->getFilters()[1]->getMatchText(), "a");
}

TEST_F(LogConfiguration, PolicyLogsStandBesideLocalOnes)
{
    RegistrySeed(kSgp, "Network").dword("SyslogPriority", 5);
    RegistrySeed(kSgp, "Log").text("Log1", directiveText("/policy", "p1"));
    RegistrySeed(kLocal, "Log").text("Log1", directiveText("/local1", "l1")).text("Log2", directiveText("/local2", "l2"));
    load();
    EXPECT_TRUE(config->hasPolicyLogs());
    EXPECT_EQ(uuids(config->getDirectives()), (std::vector<std::string>{"p1", "l2"}));
    EXPECT_TRUE(config->getDirectives()[0]->isReadOnly());
    EXPECT_EQ(config->getDirectives()[0]->getSource(), "SGP");
    EXPECT_FALSE(config->getDirectives()[1]->isReadOnly());

    auto changed = config->copyDirective("l2");
    changed->set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, ""), LogAudit::makeLineType(0, ""),
                 "/local2b", "*.log");
    config->saveDirective(changed);
    save();
    EXPECT_EQ(registryText(kLocal, "Log", "Log1"), directiveText("/local1", "l1"));
    EXPECT_EQ(registryText(kLocal, "Log", "Log2"), directiveText("/local2b", "l2"));
}

TEST_F(LogConfiguration, PolicyFiltersHideEveryLocalFilter)
{
    // The local Filter0 is offered by the merge before the policy's first filter.
    RegistrySeed(kSgp, "Network").dword("SyslogPriority", 5);
    RegistrySeed(kSgp, "Filter").text("Filter1", filterText("policy", "p1"));
    RegistrySeed(kLocal, "Filter")
        .text("Filter0", filterText("local0", "l0"))
        .text("Filter1", filterText("local1", "l1"))
        .text("Filter2", filterText("local2", "l2"));
    load();
    EXPECT_TRUE(config->hasPolicyFilters());
    EXPECT_EQ(uuids(config->getFilters()), (std::vector<std::string>{"p1"}));
    EXPECT_TRUE(config->getFilters()[0]->isReadOnly());
    EXPECT_EQ(config->getFilters()[0]->getSource(), "SGP");
    save();
    EXPECT_EQ(registryText(kLocal, "Filter", "Filter0"), filterText("local0", "l0"));
    EXPECT_EQ(registryText(kLocal, "Filter", "Filter1"), filterText("local1", "l1"));
    EXPECT_EQ(registryText(kLocal, "Filter", "Filter2"), filterText("local2", "l2"));

    // Without the policy's filters the local list is back whole.
    Velto::WinRegistry(Velto::Platform::HKEY_LOCAL_MACHINE, kSgp).deleteKey("Filter");
    load();
    EXPECT_FALSE(config->hasPolicyFilters());
    EXPECT_EQ(uuids(config->getFilters()), (std::vector<std::string>{"l0", "l1", "l2"}));
}

// ----- what a save, a document and the pages make of stored entries the agent skips ----------------

const std::string kRemote = Velto::remoteSettingsKeyPath();

// A log source the agent cannot take: a custom log-type name with a blank.
std::string refusedDirectiveText(const std::string& dir, const std::string& uuid)
{
    return "logtype=12logval=\"My App\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + dir +
           "\"filefilter=\"*.log\"features=0state=1uuid=" + uuid;
}

// A filter the agent cannot take: a regular expression that does not compile.
std::string refusedFilterText(const std::string& uuid)
{
    return "criticality=1,6,6,6,3,3,0,0,0,0match=\"(\"regex=1state=1uuid=" + uuid;
}

// The numbered "Log" and "Filter" values of a layer, each as "uuid:directory" for a source and as its
// match text for a filter.
std::map<std::string, std::string> storedEntries(const std::string& layer)
{
    std::map<std::string, std::string> entries;
    const boost::regex dir("dirfilter=\"([^\"]*)\"");
    const boost::regex match("match!?=\"([^\"]*)\"");
    for (const char* section : {"Log", "Filter"}) {
        for (int n = 0; n < 10; ++n) {
            const std::string key = section + std::to_string(n);
            const auto text = registryText(layer, section, key);
            if (!text) {
                continue;
            }
            boost::smatch found;
            if (std::string(section) == "Log") {
                boost::regex_search(*text, found, dir);
                entries[std::string(section) + "." + key] = LogAudit::NumberedEntries::uuidOf(*text) + ":" + found[1];
            } else {
                boost::regex_search(*text, found, match);
                entries[std::string(section) + "." + key] = found[1];
            }
        }
    }
    return entries;
}

// The stores as a case leaves them before a save: "gap" holds entries behind a gap in the numbering,
// "skipped" one source and one filter the agent cannot take between entries it takes; "local" keeps
// them in the local layer, "manager" in the manager's (whose filters then hold the local ones back).
void seedStores(const std::string& kind, bool manager)
{
    const std::string odd = manager ? kRemote : kLocal;
    RegistrySeed(kLocal, "Log").text("Log1", directiveText("/a", "d1"));
    if (kind == "gap") {
        RegistrySeed(odd, "Log").text("Log3", directiveText("/c", "d3"));
        RegistrySeed(odd, "Filter").text("Filter2", filterText("*line*", "f2"));
        return;
    }
    RegistrySeed(kLocal, "Log").text("Log3", directiveText("/c", "d3"));
    RegistrySeed(odd, "Log").text("Log2", refusedDirectiveText("/b", "d2"));
    if (manager) {
        RegistrySeed(kRemote, "Filter").text("Filter1", refusedFilterText("f9"));
        RegistrySeed(kLocal, "Filter")
            .text("Filter1", filterText("*a*", "f1"))
            .text("Filter2", filterText("*c*", "f3"));
        return;
    }
    RegistrySeed(kLocal, "Filter")
        .text("Filter1", filterText("*a*", "f1"))
        .text("Filter2", refusedFilterText("f2"))
        .text("Filter3", filterText("*c*", "f3"));
}

// A save changes only what the page changed: a stored entry the page did not change (one the agent
// skips, one behind a gap, one of the manager's layer) stays in its layer as it was, the default filter
// in force because no filter is reached is written only as part of a filter list the page changed (the
// list it shows as saved: without it, a text no other filter includes would be dropped), and what the
// page shows as saved is stored, in the local layer. Each case gives the local layer's changes:
// "+key=value" sets, "-key" removes; the manager's layer never changes.
TEST_F(LogConfiguration, ASaveChangesOnlyWhatThePageChanged)
{
    using Edit = std::function<void(LogAudit::Configuration&)>;
    const Edit addSource = [](LogAudit::Configuration& c) {
        auto added = std::make_shared<LogAudit::WatchDirective>();
        added->setUuid("n1");
        added->set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, ""), LogAudit::makeLineType(0, ""),
                   "/n", "*.log");
        c.saveDirective(added);
    };
    const Edit modifySource = [](LogAudit::Configuration& c) {
        auto changed = c.copyDirective("d1");
        changed->set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, ""), LogAudit::makeLineType(0, ""),
                     "/a2", "*.log");
        c.saveDirective(changed);
    };
    const Edit deleteSource = [](LogAudit::Configuration& c) { c.removeDirective("d1"); };
    const Edit addFilter = [](LogAudit::Configuration& c) {
        auto added = std::make_shared<LogAudit::Filter>();
        added->setPattern(LogAudit::Filter::INCLUDE, "*x*", 0);
        c.saveFilter(added);
    };
    const Edit modifyFilter = [](LogAudit::Configuration& c) {
        auto changed = c.copyFilter(c.getFilters().front()->getUuid());
        changed->setPattern(LogAudit::Filter::INCLUDE, "*m*", 0);
        c.saveFilter(changed);
    };
    const Edit deleteFilter = [](LogAudit::Configuration& c) { c.removeFilter(c.getFilters().front()->getUuid()); };
    struct Case {
        const char* kind;
        bool manager;
        const char* edit;
        Edit apply;
        std::vector<std::string> changes;
    };
    const std::vector<Case> cases = {
        {"gap", false, "add a source", addSource, {"+Log.Log2=n1:/n"}},
        {"gap", false, "modify a source", modifySource, {"+Log.Log1=d1:/a2"}},
        {"gap", false, "delete a source", deleteSource, {"-Log.Log1"}},
        {"gap", false, "add a filter", addFilter, {"+Filter.Filter1=*", "+Filter.Filter3=*x*"}},
        {"gap", false, "modify the default filter", modifyFilter, {"+Filter.Filter1=*m*"}},
        {"gap", false, "delete the default filter", deleteFilter, {}},
        {"gap", true, "add a source", addSource, {"+Log.Log2=n1:/n"}},
        {"gap", true, "modify a source", modifySource, {"+Log.Log1=d1:/a2"}},
        {"gap", true, "delete a source", deleteSource, {"-Log.Log1"}},
        {"gap", true, "add a filter", addFilter, {"+Filter.Filter1=*x*"}},
        {"gap", true, "modify the default filter", modifyFilter, {"+Filter.Filter1=*m*"}},
        {"gap", true, "delete the default filter", deleteFilter, {}},
        {"skipped", false, "add a source", addSource, {"+Log.Log4=n1:/n"}},
        {"skipped", false, "modify a source", modifySource, {"+Log.Log1=d1:/a2"}},
        {"skipped", false, "delete a source", deleteSource, {"+Log.Log1=d3:/c", "-Log.Log3"}},
        {"skipped", false, "add a filter", addFilter, {"+Filter.Filter4=*x*"}},
        {"skipped", false, "modify a filter", modifyFilter, {"+Filter.Filter1=*m*"}},
        {"skipped", false, "delete a filter", deleteFilter, {"+Filter.Filter1=*c*", "-Filter.Filter3"}},
        {"skipped", true, "add a source", addSource, {"+Log.Log4=n1:/n"}},
        {"skipped", true, "modify a source", modifySource, {"+Log.Log1=d1:/a2"}},
        {"skipped", true, "delete a source", deleteSource, {"+Log.Log1=d3:/c", "-Log.Log3"}},
        {"skipped", true, "add a filter", addFilter, {"+Filter.Filter3=*x*"}},
        {"skipped", true, "modify the default filter", modifyFilter, {"+Filter.Filter3=*m*"}},
        {"skipped", true, "delete the default filter", deleteFilter, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.manager ? ", in the manager's layer: " : ", in the local layer: ") +
                     c.edit);
        for (const std::string& layer : {kLocal, kRemote}) {
            Velto::WinRegistry(Velto::Platform::HKEY_LOCAL_MACHINE, layer).deleteKey("Log");
            Velto::WinRegistry(Velto::Platform::HKEY_LOCAL_MACHINE, layer).deleteKey("Filter");
        }
        seedStores(c.kind, c.manager);
        auto local = storedEntries(kLocal);
        const auto remote = storedEntries(kRemote);
        load();
        {
            boost::lock_guard<LogAudit::Configuration> guard(*config);
            c.apply(*config);
        }
        save();
        for (const std::string& change : c.changes) {
            const auto equals = change.find('=');
            if (change[0] == '+') {
                local[change.substr(1, equals - 1)] = change.substr(equals + 1);
            } else {
                local.erase(change.substr(1));
            }
        }
        EXPECT_EQ(storedEntries(kLocal), local);
        EXPECT_EQ(storedEntries(kRemote), remote);

        // What the page showed as saved is listed after the restart: applied, or not with why.
        load();
        if (c.edit == std::string("add a filter")) {
            const auto& skipped = config->skippedEntries("Filter");
            const bool applied = std::any_of(config->getFilters().begin(), config->getFilters().end(),
                                             [](const auto& filter) { return filter->getMatchText() == "*x*"; });
            const bool listed = std::any_of(skipped.begin(), skipped.end(), [](const auto& entry) {
                return entry.localOnly && entry.text.find("match=\"*x*\"") != std::string::npos &&
                       entry.reason == "is a local filter, and the filters of the Remote layer are in force: it is "
                                       "not applied";
            });
            EXPECT_TRUE(c.manager ? listed && !applied : applied && !listed);
        }
    }
}

// The agent lists every stored entry it skips with the start's reason, in the order of their numbers,
// and a skipped local one can be deleted or replaced, the replacement taking its number.
TEST_F(LogConfiguration, SkippedEntriesAreListedWithTheStartsReasonAndCanBeDeletedOrReplaced)
{
    RegistrySeed(kLocal, "Log")
        .text("Log1", directiveText("/a", "d1"))
        .text("Log2", refusedDirectiveText("/b", "d2"))
        .text("Log3", directiveText("/c", "d3"))
        .text("Log5", directiveText("/e", "d5"));
    RegistrySeed(kLocal, "Filter").text("Filter2", filterText("*line*", "f2"));
    load();
    const auto& skipped = config->skippedEntries("Log");
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].key, "Log2");
    EXPECT_EQ(skipped[0].source, "LR");
    EXPECT_EQ(skipped[1].key, "Log5");
    EXPECT_EQ(skipped[1].reason, "is behind a gap in the numbering (no layer holds Log.Log4): it is not followed");
    for (const auto& entry : {skipped[0], skipped[1], config->skippedEntries("Filter").at(0)}) {
        const std::string section = entry.key.rfind("Log", 0) == 0 ? "Log." : "Filter.";
        const std::string said = section + entry.key + " in Registry:" + kLocal + " " + entry.reason;
        EXPECT_NE(std::find(config->entriesNotTaken().begin(), config->entriesNotTaken().end(), said),
                  config->entriesNotTaken().end())
            << said;
    }
    EXPECT_TRUE(config->skippedEntries("Log")[0].reason.rfind("is not a log source the agent can take (", 0) == 0)
        << config->skippedEntries("Log")[0].reason;

    // Log2 replaced by a source saved on the page; Log5 deleted.
    auto replacement = std::make_shared<LogAudit::WatchDirective>();
    replacement->setUuid("r2");
    replacement->set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, ""), LogAudit::makeLineType(0, ""),
                     "/b2", "*.log");
    config->saveDirective(replacement);
    EXPECT_TRUE(config->replaceSkipped("Log", "Log2", "r2"));
    EXPECT_TRUE(config->removeSkipped("Log", "Log5"));
    EXPECT_FALSE(config->removeSkipped("Log", "Log5"));
    save();
    EXPECT_EQ(storedEntries(kLocal), (std::map<std::string, std::string>{{"Log.Log1", "d1:/a"},
                                                                         {"Log.Log2", "r2:/b2"},
                                                                         {"Log.Log3", "d3:/c"},
                                                                         {"Filter.Filter2", "*line*"}}));
    load();
    EXPECT_EQ(uuids(config->getDirectives()), (std::vector<std::string>{"d1", "r2", "d3"}));
}

// Replaces made before one save each take the number of the entry they replace, in every order: three
// skipped sources in a row between sources taken, and three skipped filters between filters taken.
TEST_F(LogConfiguration, ReplacesMadeInAnyOrderEachTakeTheNumberTheyReplace)
{
    std::vector<int> order{3, 4, 5};
    do {
        SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
        RegistrySeed(kLocal, "Log")
            .text("Log1", directiveText("/a", "d1"))
            .text("Log2", directiveText("/b", "d2"))
            .text("Log3", refusedDirectiveText("/c", "d3"))
            .text("Log4", refusedDirectiveText("/d", "d4"))
            .text("Log5", refusedDirectiveText("/e", "d5"))
            .text("Log6", directiveText("/f", "d6"));
        RegistrySeed(kLocal, "Filter")
            .text("Filter1", filterText("*a*", "f1"))
            .text("Filter2", filterText("*b*", "f2"))
            .text("Filter3", refusedFilterText("f3"))
            .text("Filter4", refusedFilterText("f4"))
            .text("Filter5", refusedFilterText("f5"))
            .text("Filter6", filterText("*f*", "f6"));
        load();
        for (const int n : order) {
            const std::string number = std::to_string(n);
            auto source = std::make_shared<LogAudit::WatchDirective>();
            source->setUuid("r" + number);
            source->set(0, LogAudit::makeLogType(0, ""), LogAudit::makeWatchType(0, ""),
                        LogAudit::makeLineType(0, ""), "/r" + number, "*.log");
            config->saveDirective(source);
            EXPECT_TRUE(config->replaceSkipped("Log", "Log" + number, "r" + number));
            auto filter = std::make_shared<LogAudit::Filter>();
            filter->setUuid("q" + number);
            filter->setPattern(LogAudit::Filter::INCLUDE, "*r" + number + "*", 0);
            config->saveFilter(filter);
            EXPECT_TRUE(config->replaceSkipped("Filter", "Filter" + number, "q" + number));
        }
        save();
        EXPECT_EQ(storedEntries(kLocal),
                  (std::map<std::string, std::string>{
                      {"Log.Log1", "d1:/a"}, {"Log.Log2", "d2:/b"}, {"Log.Log3", "r3:/r3"}, {"Log.Log4", "r4:/r4"},
                      {"Log.Log5", "r5:/r5"}, {"Log.Log6", "d6:/f"}, {"Filter.Filter1", "*a*"},
                      {"Filter.Filter2", "*b*"}, {"Filter.Filter3", "*r3*"}, {"Filter.Filter4", "*r4*"},
                      {"Filter.Filter5", "*r5*"}, {"Filter.Filter6", "*f*"}}));
    } while (std::next_permutation(order.begin(), order.end()));
}

// One source, one uuid: an entry holding the uuid of one numbered before it, in whatever layer, is not
// taken, listed or carried by a document a second time, and a save keeps it where it is stored.
TEST_F(LogConfiguration, OneUuidIsTakenOnceWhateverNumbersTheLayersGiveIt)
{
    RegistrySeed(kLocal, "Log")
        .text("Log1", directiveText("/a", "d1"))
        .text("Log2", refusedDirectiveText("/b", "d2"))
        .text("Log3", directiveText("/c", "d3"));
    // The manager gave back the agent's own report with the source it could not take left out.
    RegistrySeed(kRemote, "Log").text("Log1", directiveText("/a", "d1")).text("Log2", directiveText("/c", "d3"));
    load();
    EXPECT_EQ(uuids(config->getDirectives()), (std::vector<std::string>{"d1", "d3"}));
    EXPECT_EQ(config->getDirectives()[1]->getSource(), "Remote");
    ASSERT_EQ(config->skippedEntries("Log").size(), 1u);
    EXPECT_TRUE(config->skippedEntries("Log")[0].sameSource);
    EXPECT_EQ(config->skippedEntries("Log")[0].reason,
              "holds the uuid of Log.Log2 (d3), the same log source: it is followed once, as that entry");
    EXPECT_EQ(config->entriesNotTaken(),
              (std::vector<std::string>{
                  "Log.Log2 in Registry:" + kLocal + " is " + LogAudit::NumberedEntries::refusal(
                      "Log", {2, "Log2", "", "", LogAudit::NumberedEntries::Skip::Refused,
                              LogAudit::WatchDirective::refusalOf(refusedDirectiveText("/b", "d2"))}) +
                      ": it is not followed",
                  "Log.Log3 in the LR layer holds the uuid of Log.Log2 (d3), the same log source: it is followed "
                  "once, as that entry"}));

    OrvaneTest::MemorySettingsSource document(true);
    std::vector<std::string> leftOut;
    ASSERT_TRUE(settings->exportTo(document, Velto::HiddenSettingForm::Placeholder, &leftOut));
    const auto& tree = document.tree;
    EXPECT_EQ(tree.get_child("Log").size(), 2u);
    EXPECT_EQ(LogAudit::NumberedEntries::uuidOf(tree.get<std::string>("Log.Log1")), "d1");
    EXPECT_EQ(LogAudit::NumberedEntries::uuidOf(tree.get<std::string>("Log.Log2")), "d3");
    EXPECT_EQ(leftOut, (std::vector<std::string>{
                           "Log.Log3 is left out: it holds the uuid of Log.Log2 (d3), the same log source: it is "
                           "followed once, as that entry"}));

    const auto before = storedEntries(kLocal);
    save();
    EXPECT_EQ(storedEntries(kLocal), before);
}

// ----- legacy upgrade of one layer ---------------------------------------------------------------

class LogConfigurationUpgrade : public ::testing::Test {
protected:
    LogConfigurationUpgrade() : config(2) {}

    // Validates and upgrades the source's tree as one layer of the given generation.
    Velto::SettingsLoadContext upgrade(std::int32_t generation)
    {
        Velto::SettingsLoadContext context(defaults, false, false, source.tree, source);
        config.validate(generation, context);
        EXPECT_EQ(config.upgradeSchema(generation, context), 5000);
        return context;
    }
    static boost::optional<std::string> get(const Velto::SettingsLoadContext& context, const std::string& section,
                                            const std::string& key)
    {
        return context.getOptionalString(section, key);
    }
    static bool valid(const Velto::SettingsLoadContext& context, const std::string& section, const std::string& key)
    {
        return context.validKeys.count(section + "." + key) != 0;
    }

    boost::property_tree::ptree defaults;
    OrvaneTest::MemorySettingsSource source{true, "layer"};
    LogAudit::Configuration config;
};

TEST_F(LogConfigurationUpgrade, OldFiltersBecomeCurrentFilters)
{
    for (const auto& [digit, op] : {std::make_pair("0", "="), std::make_pair("1", "!=")}) {
        source.tree.clear();
        source.set("Filter", "Objective1", std::string("*word*\t") + digit);
        const auto context = upgrade(4000);
        const auto text = get(context, "Filter", "Filter1");
        ASSERT_TRUE(text) << digit;
        const auto filter = LogAudit::Filter::fromString(*text, "");
        ASSERT_TRUE(filter);
        EXPECT_EQ(text->substr(0, text->find("uuid=")),
                  std::string("criticality=1,6,6,6,3,3,0,0,0,0match") + op + "\"word\"regex=0state=1");
        EXPECT_EQ(filter->getUuid().size(), 36u);
        EXPECT_TRUE(valid(context, "Filter", "Filter1"));
        EXPECT_FALSE(get(context, "Filter", "Objective1"));
    }
}

TEST_F(LogConfigurationUpgrade, OldFilterKeysRenumberFromOne)
{
    source.set("Filter", "Objective0", "*a*\t0").set("Filter", "Objective1", "*b*\t1").set("Filter", "Objective2", "*c*\t0");
    const auto context = upgrade(4000);
    const std::string expected[] = {"\"a\"", "\"b\"", "\"c\""};
    for (int n = 1; n <= 3; ++n) {
        const auto text = get(context, "Filter", "Filter" + std::to_string(n));
        ASSERT_TRUE(text) << n;
        EXPECT_NE(text->find(expected[n - 1]), std::string::npos) << *text;
    }
    EXPECT_FALSE(get(context, "Filter", "Filter4"));
    EXPECT_FALSE(get(context, "Filter", "Objective0"));
}

TEST_F(LogConfigurationUpgrade, CurrentFiltersUnderObjectiveKeysMoveAtEveryGeneration)
{
    source.set("Filter", "Objective1", filterText("x", "u1")).set("Filter", "Objective2", "not a filter");
    const auto context = upgrade(5000);
    EXPECT_EQ(get(context, "Filter", "Filter1"), filterText("x", "u1"));
    EXPECT_TRUE(valid(context, "Filter", "Filter1"));
    EXPECT_FALSE(get(context, "Filter", "Objective1"));
    EXPECT_EQ(get(context, "Filter", "Objective2"), std::string("not a filter"));
}

TEST_F(LogConfigurationUpgrade, OldLogSourcesBecomeDirectives)
{
    source.set("Log", "Log0", "IISWebLog|/inetpub/logs|ex%.log|0|2")
        .set("Log", "LogMulti0", "3")
        .set("Log", "Log1", "MyTool|/opt/tool|*.txt")
        .set("Log", "Log2", "/var/log/app.log")
        .set("Log", "Log3", "GenericLog|/var/log|*.log|0x11|01")
        .set("Log", "LogMulti3", "--END--")
        .set("Log", "LogMulti9", "orphan");
    const auto context = upgrade(4000);

    const auto first = LogAudit::WatchDirective::fromString(get(context, "Log", "Log1").value_or(""));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getLogType(), LogAudit::WatchDirective::LogTypeValue(5, ""));
    EXPECT_EQ(first->getDirFilter(), "/inetpub/logs");
    EXPECT_EQ(first->getFileFilter(), "ex%.log");
    EXPECT_EQ(first->getFeatures(), 2u);  // from the split: the file pattern has a date
    EXPECT_EQ(first->getWatchType(), LogAudit::WatchDirective::WatchTypeValue(0, "1"));
    EXPECT_EQ(first->getLineType(), LogAudit::WatchDirective::LineTypeValue(1, "3"));
    EXPECT_EQ(first->stateNumber(), 1);

    const auto custom = LogAudit::WatchDirective::fromString(get(context, "Log", "Log2").value_or(""));
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->getLogType(), LogAudit::WatchDirective::LogTypeValue(12, "MyTool"));
    EXPECT_EQ(custom->getWatchType().first, 1);

    const auto bare = LogAudit::WatchDirective::fromString(get(context, "Log", "Log3").value_or(""));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->getLogType().first, 0);
    EXPECT_EQ(bare->getBaseDirectory(), "/var/log");
    EXPECT_EQ(bare->getFileFilter(), "app.log");
    EXPECT_EQ(bare->stateNumber(), 2);

    const auto separated = LogAudit::WatchDirective::fromString(get(context, "Log", "Log4").value_or(""));
    ASSERT_TRUE(separated);
    EXPECT_EQ(separated->getFeatures(), 0x11u);
    EXPECT_EQ(separated->getWatchType().first, 2);
    EXPECT_EQ(separated->getLineType(), LogAudit::WatchDirective::LineTypeValue(2, "--END--"));

    for (int n = 1; n <= 4; ++n) {
        EXPECT_TRUE(valid(context, "Log", "Log" + std::to_string(n))) << n;
    }
    EXPECT_FALSE(get(context, "Log", "Log0"));
    EXPECT_FALSE(get(context, "Log", "LogMulti0"));
    EXPECT_FALSE(get(context, "Log", "Log5"));
    EXPECT_EQ(get(context, "Log", "LogMulti9"), std::string("orphan"));
}

TEST_F(LogConfigurationUpgrade, SeparatorTextAndRejectedBarePaths)
{
    source.set("Config", "Separator", ";,")
        .set("Log", "Log1", "GenericLog;/var/log,,*.log")
        .set("Log", "Log2", "/var/log/");
    const auto context = upgrade(4000);
    const auto directive = LogAudit::WatchDirective::fromString(get(context, "Log", "Log1").value_or(""));
    ASSERT_TRUE(directive);
    EXPECT_EQ(directive->getDirFilter(), "/var/log");
    EXPECT_EQ(directive->getFileFilter(), "*.log");
    EXPECT_FALSE(get(context, "Log", "Log2"));
}

TEST_F(LogConfigurationUpgrade, CurrentLayersAreValidatedOnly)
{
    source.set("Log", "Log1", directiveText("/a", "d1"))
        .set("Log", "Log2", "GenericLog|/var/log|*.log")
        .set("Filter", "Filter1", filterText("a", "f1"))
        .set("Filter", "Filter2", "*old*\t0");
    const auto context = upgrade(5000);
    // An entry of the older form in a current layer is no entry the agent can take: it still holds its
    // number in the merge, where the load skips it, and is named.
    EXPECT_TRUE(valid(context, "Log", "Log1"));
    EXPECT_TRUE(valid(context, "Log", "Log2"));
    EXPECT_TRUE(valid(context, "Filter", "Filter1"));
    EXPECT_TRUE(valid(context, "Filter", "Filter2"));
    EXPECT_EQ(get(context, "Log", "Log2"), std::string("GenericLog|/var/log|*.log"));
    EXPECT_EQ(config.entriesNotTaken(),
              (std::vector<std::string>{
                  "Log.Log2 in layer is not a log source the agent can take (the text does not have the form of a log "
                  "source): it is not followed",
                  "Filter.Filter2 in layer is not a filter the agent can take (the text does not have the form of a "
                  "filter): it is not applied"}));

    // A current first entry keeps an older layer's section as it is.
    source.tree.clear();
    source.set("Log", "Log1", directiveText("/a", "d1")).set("Log", "Log2", "GenericLog|/b|*.log");
    const auto older = upgrade(4000);
    EXPECT_EQ(get(older, "Log", "Log1"), directiveText("/a", "d1"));
    EXPECT_EQ(get(older, "Log", "Log2"), std::string("GenericLog|/b|*.log"));
}

// A configuration the manager sends is refused, as an import is, an entry holding the uuid of one
// numbered before it: one source is taken once. A stored layer keeps it, for the load to decide over
// the merged layers.
TEST_F(LogConfigurationUpgrade, AReceivedDocumentIsRefusedAnEntryRepeatingAUuid)
{
    source.set("Log", "Log1", directiveText("/a", "d1"))
        .set("Log", "Log2", directiveText("/b", "d1"))
        .set("Log", "Log3", directiveText("/c", "d3"));
    Velto::SettingsLoadContext received(defaults, false, true, source.tree, source);
    config.validate(5000, received);
    config.upgradeSchema(5000, received);
    EXPECT_TRUE(valid(received, "Log", "Log1"));
    EXPECT_FALSE(valid(received, "Log", "Log2"));
    EXPECT_TRUE(valid(received, "Log", "Log3"));

    Velto::SettingsLoadContext imported(defaults, true, false, source.tree, source);
    config.validate(5000, imported);
    EXPECT_THROW(config.upgradeSchema(5000, imported), Velto::ValidationException);

    const auto stored = upgrade(5000);
    EXPECT_TRUE(valid(stored, "Log", "Log2"));
}

// What a received entry stands for is its uuid, in either section, whether the agent can take the text
// or not; other sections and texts without a uuid stand for nothing.
TEST_F(LogConfigurationUpgrade, AnEntryStandsForItsUuid)
{
    const std::string refused = "logtype=12logval=\"My App\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\""
                                "dirfilter=\"/a\"filefilter=\"*.log\"features=0state=1uuid=d2";
    ASSERT_FALSE(LogAudit::WatchDirective::refusalOf(refused).empty());
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Log", directiveText("/a", "d1"), "d1"},
        {"Log", refused, "d2"},
        {"Filter", filterText("a", "f1"), "f1"},
        {"Filter", "*old*\t0", ""},
        {"Log", "logtype=0 no source", ""},
        {"Network", "uuid=n1", ""},
    };
    for (const auto& [section, text, identity] : cases) {
        EXPECT_EQ(config.entryIdentity(section, text), identity) << section << " " << text;
    }
}

}  // namespace
