/*
 * Pairs the system clocks by position, local before UTC, so this order must match the struct's
 * members.
 */
#include "velto/base/ServiceClock.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Velto {

ServiceClock ServiceClock::system()
{
    return ServiceClock{[] { return boost::posix_time::microsec_clock::local_time(); },
                        [] { return boost::posix_time::microsec_clock::universal_time(); }};
}

}  // namespace Velto
