/*
 * Defines the base's virtual destructor out of line, giving its vtable one home.
 */
#include "velto/service/EventBuffer.h"

namespace Velto {

LockableBuffer::~LockableBuffer() = default;

}  // namespace Velto
