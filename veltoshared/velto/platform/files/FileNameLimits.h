#pragma once
// What the file system takes as a path, in bytes: each name between separators at most
// MaxFileNameBytes, the whole path at most MaxPathBytes. On this platform components are separated by
// "/" alone, so a "\" belongs to the name it stands in.
#include <climits>
#include <cstddef>

namespace Velto {
namespace Platform {

inline constexpr std::size_t MaxFileNameBytes = NAME_MAX;
// PATH_MAX counts the terminating null.
inline constexpr std::size_t MaxPathBytes = PATH_MAX - 1;
inline constexpr char PathSeparator = '/';

}  // namespace Platform
}  // namespace Velto
