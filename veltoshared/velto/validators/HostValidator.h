#pragma once
// Validators of host addresses and names.
//
// HostValidator removes every space from its value (callers read the value back without them), then
// accepts a dotted IPv4 address. Of kind ADDRESS that is all it accepts; of kind ADDRESS_OR_HOSTNAME
// any other text must follow the host-name rules (checkHostName) and, when resolution is on, resolve
// through the system resolver. Resolution blocks the calling thread, so callers never validate with
// resolution on while they hold a lock. An empty value is accepted.
//
// HostValidatorList splits its value at any of its separator characters and validates every trimmed
// item as an address or host name; an empty item is refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "velto/validators/Validatable.h"

namespace Velto {

class HostValidator : public Validatable {
public:
    enum Kind : std::int32_t { ADDRESS = 0, ADDRESS_OR_HOSTNAME = 2 };

    HostValidator(std::int32_t kind, bool resolve);

    void validate() override;

    // The host-name rules; throw ValidationException naming the first offending position.
    static void checkHostName(const std::string& name);
    static void checkSegment(const std::string& name, std::size_t start, std::size_t length);

private:
    std::int32_t _kind;
    bool _resolve;
};

class HostValidatorList : public Validatable {
public:
    HostValidatorList(bool resolve, const std::string& separator, bool required);

    void validate() override;

private:
    std::string _separator;
    bool _resolve;
    bool _required;
};

}  // namespace Velto
