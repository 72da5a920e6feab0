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
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "velto/platform/registry/WinRegistryApi.h"

namespace Velto {
namespace Platform {

class RegistryTool {
public:
    // Gives a value that `add` is about to write the form in which it is stored: called inside the
    // change's transaction with the root key's full name, the path below it, the value's name, type
    // and data, so that it may read the hive and write further values that belong with it. Throws a
    // std::exception to refuse the value; nothing is written then.
    using ValueForm = std::function<void(const std::string& root, const std::string& path,
                                         const std::string& valueName, DWORD& type, std::string& data)>;

    // Writes every value as given.
    RegistryTool() = default;
    explicit RegistryTool(ValueForm form);

    // Runs one command (the arguments without the program name), writing results to `out` and errors to
    // `err`. Returns the process exit code: 0 on success, 1 on any error.
    int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;

private:
    ValueForm _form;
};

}  // namespace Platform
}  // namespace Velto
