#pragma once
#include <string>

namespace Velto {

// A random (version 4) UUID: 36 lower-case characters, 8-4-4-4-12. The bytes come from OpenSSL's
// random generator; throws std::runtime_error when it fails.
std::string generateUuid();

}  // namespace Velto
