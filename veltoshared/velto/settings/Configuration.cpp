/*
 * Defines the base destructor out of line; every derived destructor ends in it.
 */
#include "velto/settings/Configuration.h"

namespace Velto {

Configuration::~Configuration() = default;

}  // namespace Velto
