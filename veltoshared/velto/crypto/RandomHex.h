#pragma once
// Random hexadecimal text from OpenSSL's random generator: salts of password hashes, initialisation
// vectors of encrypted setting values and the agent key. Any thread may call it.
#include <cstddef>
#include <string>

// n random bytes as 2n upper-case hexadecimal digits, first byte first. The empty text when n does
// not fit a signed 32-bit count or the generator fails (both logged). Never throws.
std::string genRandHexString(std::size_t n);
