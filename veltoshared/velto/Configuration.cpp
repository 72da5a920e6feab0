/*
 * Gives the configuration base class an out-of-line destructor with default behaviour.
 */
#include "velto/Configuration.h"

namespace Velto {

Configuration::~Configuration() = default;

}  // namespace Velto
