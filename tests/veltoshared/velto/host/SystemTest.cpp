/*
 * Checks which address and adapter name the System interface picks from an adapter list, and that
 * its shared objects exist once per process. A fake source supplies the list to a WinSystem, and
 * the test keeps its own pointer to that source, so it can change the facts between two queries.
 * For the shared instance, the fake is put in place for the length of one block instead.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/FakeHostFacts.h"
#include "velto/certificates/CertificateStore.h"
#include "velto/host/System.h"
#include "velto/host/WinSystem.h"

namespace {

using OrvaneTest::ethernet;
using OrvaneTest::FakeHostFacts;
using Velto::Platform::AdapterRecord;

// One adapter list with the answers expected from five queries. Empty strings are the expected
// answer when no adapter qualifies.
struct Choice {
    const char* title;
    std::vector<AdapterRecord> adapters;
    const char* firstIP;
    const char* firstName;
    const char* firstStaticIP;
    const char* firstStaticName;
    bool hasAddress;
};

}  // namespace

TEST(System, FirstAddressChoicesFollowTheAdapterOrderAndPreferStatic)
{
    // In the third row the plain choice is eth0 but the static choice is eth1, and only the first
    // of its two addresses is returned. In the fourth, eth2 starts with an unusable address, so
    // the search has to go on within an adapter as well as from one adapter to the next.
    const Choice cases[] = {
        {"no adapters", {}, "", "", "", "", false},
        {"every adapter uses DHCP",
         {ethernet("eth0", {"10.0.0.5"}, true), ethernet("eth1", {"10.0.1.5"}, true)},
         "10.0.0.5", "{eth0}", "", "", true},
        {"a static adapter after a DHCP one",
         {ethernet("eth0", {"10.0.0.5"}, true), ethernet("eth1", {"10.0.1.5", "10.0.1.6"}, false)},
         "10.0.0.5", "{eth0}", "10.0.1.5", "{eth1}", true},
        {"adapters without usable addresses are passed over",
         {ethernet("eth0", {"169.254.10.1"}, false), ethernet("eth1", {}, false),
          ethernet("eth2", {"0.0.0.0", "172.16.0.9"}, false)},
         "172.16.0.9", "{eth2}", "172.16.0.9", "{eth2}", true},
        {"only link-local and loopback addresses",
         {ethernet("eth0", {"169.254.10.1", "127.0.0.1"}, false)}, "", "", "", "", false},
    };
    for (const Choice& c : cases) {
        auto facts = std::make_shared<FakeHostFacts>();
        facts->adapterList = c.adapters;
        Velto::WinSystem winSystem(facts);
        Velto::System& system = winSystem;
        EXPECT_EQ(c.firstIP, system.getFirstIPAddress()) << c.title;
        EXPECT_EQ(c.firstName, system.getFirstAdapterName()) << c.title;
        EXPECT_EQ(c.firstStaticIP, system.getFirstStaticIPAddress()) << c.title;
        EXPECT_EQ(c.firstStaticName, system.getFirstStaticAdapterName()) << c.title;
        EXPECT_EQ(c.hasAddress, system.hasIPAddress()) << c.title;
    }
}

TEST(System, EachQueryAsksTheAdaptersAgain)
{
    auto facts = std::make_shared<FakeHostFacts>();
    Velto::WinSystem system(facts);
    EXPECT_FALSE(system.hasIPAddress());
    // The list grows after the system was built and already queried, so the next answers are right
    // only if nothing was kept from the first one.
    facts->adapterList.push_back(ethernet("eth0", {"10.0.0.5"}, false));
    EXPECT_TRUE(system.hasIPAddress());
    EXPECT_EQ("10.0.0.5", system.getFirstStaticIPAddress());
}

TEST(System, UnreadableAdapterListMeansNoAddress)
{
    auto facts = std::make_shared<FakeHostFacts>();
    facts->adapterList.push_back(ethernet("eth0", {"10.0.0.5"}, false));
    // The usable static adapter stays in the list, so only the failed read can explain the empty
    // answers below.
    facts->adaptersOk = false;
    Velto::WinSystem system(facts);
    EXPECT_FALSE(system.hasIPAddress());
    EXPECT_EQ("", system.getFirstIPAddress());
    EXPECT_EQ("", system.getFirstStaticAdapterName());
}

TEST(System, InstanceIsOneObjectAndTakesAnInjectedSource)
{
    Velto::System& first = Velto::System::instance();
    EXPECT_EQ(&first, &Velto::System::instance());
    // Stops the test here if the type is different; the reference cast at the end would throw
    // std::bad_cast instead.
    ASSERT_NE(nullptr, dynamic_cast<Velto::WinSystem*>(&first));

    auto facts = std::make_shared<FakeHostFacts>();
    facts->adapterList.push_back(ethernet("eth9", {"10.9.9.9"}, false));
    {
        // The fake serves the shared instance only while this object lives. The check after the
        // block confirms that the instance no longer uses it, so later tests are not affected.
        OrvaneTest::ScopedHostFacts scoped(facts);
        EXPECT_EQ("10.9.9.9", Velto::System::instance().getFirstStaticIPAddress());
        EXPECT_EQ("{eth9}", Velto::System::instance().getFirstStaticAdapterName());
    }
    EXPECT_NE(facts, dynamic_cast<Velto::WinSystem&>(first).source());
}

TEST(System, ExecutableDirectoryTextEndsWithASeparator)
{
    const std::string& text = Velto::executableDirectoryText();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('/', text.back());
    // Compared as text, so the trailing separator has to survive in the path object too.
    EXPECT_EQ(text, Velto::System::instance().getExecutableDirectory().string());
}

TEST(System, CertificateStoreIsOneProcessWideObject)
{
    auto facts = std::make_shared<FakeHostFacts>();
    Velto::WinSystem other(facts);
    Velto::CertificateStore& store = Velto::System::instance().getCertificateStore();
    EXPECT_EQ(&store, &Velto::System::instance().getCertificateStore());
    // A second system with its own source of facts still returns the same store: the store belongs
    // to the process, not to a system object.
    EXPECT_EQ(&store, &other.getCertificateStore());
    EXPECT_NE(nullptr, dynamic_cast<Velto::WinCertificateStore*>(&store));
}
