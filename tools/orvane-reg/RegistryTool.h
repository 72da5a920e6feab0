#pragma once
// The orvane-reg command line: reads and writes the registry hive the way an administrator uses `reg` on
// Windows. It is how the policy layers are set on this platform and how values the agent never writes
// itself are seeded.
//
//     query KEY [VALUE]         show a key's values and sub-keys, or one value
//     add KEY VALUE TYPE DATA   create the key when missing and write the value
//     delete KEY [VALUE]        delete one value, or the key with everything below it
//     export KEY                print the key tree as a .reg document
//
// KEY starts with a root key name (HKEY_LOCAL_MACHINE or HKLM, HKEY_CURRENT_USER or HKCU, HKEY_CLASSES_ROOT
// or HKCR, HKEY_USERS or HKU, HKEY_CURRENT_CONFIG or HKCC), followed by '\' and the path. Every change is
// one transaction of the hive; input is checked completely before anything is written. Used from the
// executable's main thread only.
#include <ostream>
#include <string>
#include <vector>

namespace Velto {
namespace Platform {

class RegistryTool {
public:
    // Runs one command (the arguments without the program name), writing results to `out` and errors to
    // `err`. Returns the process exit code: 0 on success, 1 on any error.
    int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;
};

}  // namespace Platform
}  // namespace Velto
