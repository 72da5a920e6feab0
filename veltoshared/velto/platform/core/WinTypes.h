#pragma once
// The Win32 data types the platform layers are shaped with (registry, certificate store and CryptoAPI),
// declared once with the sizes Windows gives them: BYTE 8 bits, WORD 16, DWORD 32 unsigned, LONG 32
// signed, QWORD 64, WCHAR one UTF-16 unit. Types only; each layer keeps its own result codes, typed
// as its calls return them.
#include <cstdint>

namespace Velto {
namespace Platform {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using QWORD = std::uint64_t;
using LONG = std::int32_t;
using BOOL = int;
using WCHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;

// A time in 100-nanosecond intervals since 1601-01-01 (UTC), split into two halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;

}  // namespace Platform
}  // namespace Velto
