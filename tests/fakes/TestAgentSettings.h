#pragma once
// Concrete agent settings for tests of the agent and Windows levels: the agent schema writes the
// defaults and validates each source, and the product identity is a fixed test identity. Built like
// the product configuration (refused writes to read-only keys are silent), with the six registry
// layers registered on request, and a few registry helpers for seeding the layers.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "velto/agent/AgentSettings.h"
#include "velto/agent/AgentSettingsSchemaValidator.h"
#include "velto/settings/RegistrySource.h"
#include "velto/platform/registry/WinRegistry.h"
#include "velto/platform/registry/WinRegistryApi.h"
#include "velto/agent/WindowsAgentsCommonConfiguration.h"

namespace OrvaneTest {

template <class Base>
class TestAgentSettingsT : public Base {
public:
    TestAgentSettingsT()
        : _schema(std::make_shared<Velto::AgentSettingsSchemaValidator>(
              this->_agentKeyCandidate, this->_defaultTLSAuthKey.serialize(), this->_defaultAuthKey.serialize(),
              this->_moduleConfigurations, this->_defaults, this->_compareIgnoredSections, this->_localSections,
              this->_localKeys, this->_encrypted.privateKey(),
              [this](const std::string& section, const std::string& key) { this->addHiddenKey(section, key); }))
    {
        _schema->followDefaultAuthKeyTexts(this->_defaultTLSAuthKeyText, this->_defaultAuthKeyText);
        this->_featureNames.push_back("TEST_LOG");
        this->disableReadOnlyExceptions();
    }
    TestAgentSettingsT(const TestAgentSettingsT& other) : Base(other), _schema(other._schema) {}

    std::unique_ptr<Velto::Settings> clone() override
    {
        Velto::SettingsLock lock(*this);
        return std::unique_ptr<Velto::Settings>(new TestAgentSettingsT(*this));
    }

    void validateLoaded(int32_t generation, Velto::SettingsLoadContext& context) override
    {
        _schema->validate(generation, context);
    }

    std::string getLogName() override { return "TEST_LOG"; }
    std::string getProductDisplayName() override { return "Test Agent"; }
    std::string getProductName() override { return "TestAgent"; }
    std::string getVersion() override { return "1.2.3"; }
    std::string getShortName() override { return "test"; }
    std::string getPackagePrefix() override { return "qz-test-"; }
    std::string getDocumentationId() override { return "TEST01"; }
    int32_t getAgentTypeId() override { return 9; }
    uint64_t getEventSizeEstimate() override { return 16384; }
    std::string getAgentType() override { return "AGENT_TYPE_TEST"; }

    // Test access to the agent state.
    const std::string& candidate() const { return this->_agentKeyCandidate; }
    const AES256CipherAuth& defaultAuthKey() const { return this->_defaultAuthKey; }
    const AES256CipherAuth& defaultTLSAuthKey() const { return this->_defaultTLSAuthKey; }
    const boost::property_tree::ptree& values() const { return this->_values; }
    std::string encryptionKey() const { return this->_encryptionKey; }

private:
    std::shared_ptr<Velto::AgentSettingsSchemaValidator> _schema;
};

using TestAgentSettings = TestAgentSettingsT<Velto::AgentSettings>;
using TestWindowsSettings = TestAgentSettingsT<Velto::WindowsAgentsCommonConfiguration>;

// Writes values into one section of a registry key below HKEY_LOCAL_MACHINE (created as needed).
class RegistrySeed {
public:
    RegistrySeed(const std::string& keyPath, const std::string& section)
        : _registry(Velto::Platform::HKEY_LOCAL_MACHINE, keyPath)
    {
        EXPECT_TRUE(_registry.createKey(section));
        _layer = _registry.openKey(false);
        _key = _registry.openSubKey(_layer, section);
        EXPECT_NE(_key, nullptr);
    }
    ~RegistrySeed()
    {
        Velto::Platform::RegCloseKey(_key);
        Velto::Platform::RegCloseKey(_layer);
    }
    RegistrySeed(const RegistrySeed&) = delete;
    RegistrySeed& operator=(const RegistrySeed&) = delete;

    RegistrySeed& text(const std::string& name, const std::string& value)
    {
        EXPECT_TRUE(_registry.writeString(_key, name, value));
        return *this;
    }
    RegistrySeed& dword(const std::string& name, uint32_t value)
    {
        EXPECT_TRUE(_registry.writeDword(_key, name, value));
        return *this;
    }
    RegistrySeed& remove(const std::string& name)
    {
        _registry.deleteValue(_key, name);
        return *this;
    }

private:
    Velto::WinRegistry _registry;
    Velto::Platform::HKEY _layer = nullptr;
    Velto::Platform::HKEY _key = nullptr;
};

// The text of one value of a registry key below HKEY_LOCAL_MACHINE, or nothing.
inline boost::optional<std::string> registryText(const std::string& keyPath, const std::string& section,
                                                 const std::string& name)
{
    Velto::WinRegistry registry(Velto::Platform::HKEY_LOCAL_MACHINE, keyPath + "\\" + section);
    const auto key = registry.openKey(false);
    if (key == nullptr) {
        return boost::none;
    }
    std::u16string text;
    const bool read = registry.readValueText(key, Velto::utf8ToUtf16(name), text);
    Velto::Platform::RegCloseKey(key);
    if (!read) {
        return boost::none;
    }
    return Velto::utf16ToUtf8(text);
}

}  // namespace OrvaneTest
