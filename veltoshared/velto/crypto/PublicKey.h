#pragma once
// Checks of public keys given as text. Any thread.
#include <string>

namespace Velto {

// Whether the text is a PEM SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----") that OpenSSL loads
// as an RSA key. Never throws.
bool isRSAPublicKeyPem(const std::string& pem);

}  // namespace Velto
