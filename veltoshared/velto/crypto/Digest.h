#pragma once
// Digests of texts as lower-case hex through OpenSSL's EVP interface, the digest names the release
// verification knows, and a comparison of secrets in constant time.
// Stateless (the name table is built once); any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include <boost/bimap.hpp>

namespace Velto {

// Digests of the text's bytes as lower-case hex: SHA-1 (40 digits), SHA-256 (64), SHA-512 (128).
std::string sha1Hex(const std::string& text);
std::string sha256Hex(const std::string& text);
std::string sha512Hex(const std::string& text);

// SHA3-512 of the text as 128 lower-case hex digits, or the OpenSSL error code when a step fails.
using DigestHexResult = std::variant<std::string, unsigned long>;
DigestHexResult digestHex(const std::string& text);

// The same SHA3-512 digest of `size` bytes at `data`, its 128 lower-case hex digits appended to `out`
// (the bytes are read before anything is appended, so they may lie inside `out`). On a failure of
// OpenSSL nothing is appended and the error code is returned. For the event renderers: the algorithm
// is fetched once per process and each thread reuses one digest context.
std::optional<unsigned long> appendDigestHex(const char* data, std::size_t size, std::string& out);

// Whether two texts are equal, comparing their bytes in a time that does not depend on where they
// differ (for session ids, form nonces and password hashes; the lengths are not secret).
bool constantTimeEquals(const std::string& a, const std::string& b);

// The digest ids and names the release verification knows: (1, "SHA256"), (2, "SHA512").
using DigestNameTable = boost::bimap<int, std::string>;
const DigestNameTable& supportedDigestNames();

}  // namespace Velto
