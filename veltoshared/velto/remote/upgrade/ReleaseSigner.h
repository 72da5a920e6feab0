#pragma once
// Who signs the agent's releases. A plain value; any thread.
#include <string>

namespace Velto {

// What signs a release: the public key (PEM SubjectPublicKeyInfo, RSA) and the 29-digit
// verification prefix.
struct ReleaseSigner {
    std::string publicKeyPem;
    std::string verificationPrefix;
};

}  // namespace Velto
