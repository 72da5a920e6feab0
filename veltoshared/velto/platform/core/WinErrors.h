#pragma once
// The message texts of the Windows error codes the platform layers report (system error codes, the
// CryptoAPI's NTE_* and CRYPT_E_* results, the certificate policy's CERT_E_* and TRUST_E_* results),
// worded as Windows words them. One table serves the host facts, the certificate store and the
// registry tool. Stateless; any thread may call it.
#include <cstdint>
#include <string>

namespace Velto {
namespace Platform {

// The text of a code (no line break), or null for a code the table does not hold.
const char* windowsErrorText(std::uint32_t code);

// The system's own text of an error number (errno); empty when the system knows no text for it.
std::string systemErrorText(int error);

}  // namespace Platform
}  // namespace Velto
