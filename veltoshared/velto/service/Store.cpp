/*
 * Supplies the interface's destructor and a path resolution that changes nothing.
 */
#include "velto/service/Store.h"

namespace Velto {

Store::~Store() = default;

boost::filesystem::path Store::resolvePath(const boost::filesystem::path& path)
{
    return path;
}

}  // namespace Velto
