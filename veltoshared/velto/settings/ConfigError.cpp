/*
 * Builds an error record from a code and the current UTC time, cut to whole seconds.
 */
#include "velto/settings/ConfigError.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace Velto {

ConfigError ConfigError::now(int32_t code)
{
    ConfigError error;
    error.code = code;
    error.time = boost::posix_time::to_iso_extended_string(boost::posix_time::second_clock::universal_time());
    return error;
}

}  // namespace Velto
