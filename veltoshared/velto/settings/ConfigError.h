#pragma once
// One configuration error: a code (the section code of a setting that failed validation, 0 for a
// failed save, 16 for a received configuration that could not be applied) and the UTC time at which
// it was recorded. The settings store collects them; the remote-management client reports them.
#include <cstdint>
#include <string>

namespace Velto {

struct ConfigError {
    int32_t code = 0;
    // ISO 8601 extended, to the second: YYYY-MM-DDTHH:MM:SS.
    std::string time;

    // An error with the given code, stamped with the current UTC time.
    static ConfigError now(int32_t code);
};

}  // namespace Velto
