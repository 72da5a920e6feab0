#pragma once
// Chooses the certificate the web console serves, at each start of the console: the certificate that
// Certificate/WebCertID names; else the agent's own valid certificate found by name; else a new
// self-signed one. Whatever is chosen is replaced by a new agent certificate when it has no private key
// the agent can export, and the agent's own certificate is replaced once it has expired. Every change of
// the chosen identity is written to Certificate/WebCertID and saved at once, so the next start finds it
// by identity.
//
// Made and used on the service thread for one console start; the store serialises its own work.
#include <string>

#include "velto/certificates/CertificateStore.h"

namespace Velto {

class Settings;

class ConsoleCertificate {
public:
    // Common name and issuer of every certificate the agent makes for its console.
    static constexpr char AgentName[] = "Velto Agent";

    ConsoleCertificate(CertificateStore& store, Settings& settings);

    // The record to load into the console's TLS context, with its certificate and private key. Throws
    // CertificateStoreException when no certificate can be found or made, and std::runtime_error when a
    // certificate without a private key cannot be replaced.
    CertificateInfo choose();

private:
    // The identity of the agent's own valid certificate, made when there is none (first start).
    std::string findOrCreateAgentCertificate();
    // The configured certificate, or the agent's own one in its place when it is gone.
    CertificateInfo findConfigured(const std::string& id);
    // A new agent certificate, remembered in the settings and read back.
    CertificateInfo createAndRemember();
    void remember(const std::string& id);

    CertificateStore& _store;
    Settings& _settings;
};

}  // namespace Velto
