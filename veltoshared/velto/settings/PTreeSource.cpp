/*
 * Keeps a settings tree in memory as a source: read and write copy the whole tree out or in, so
 * neither side sees the other's later changes, and describe marks a source that is not writable.
 */
#include "velto/settings/PTreeSource.h"

namespace Velto {

PTreeSource::PTreeSource(const boost::property_tree::ptree& tree, const std::string& name)
    : _tree(tree), _name(name)
{
}

PTreeSource::~PTreeSource() = default;

bool PTreeSource::exists() const
{
    return true;
}

bool PTreeSource::read(boost::property_tree::ptree& tree, int)
{
    tree = _tree;
    return true;
}

bool PTreeSource::write(const boost::property_tree::ptree& tree)
{
    _tree = tree;
    return true;
}

std::string PTreeSource::describe() const
{
    std::string text = _name.empty() ? std::string("PTreeSource") : "PTreeSource:" + _name;
    if (!isWritable()) {
        text += " (ReadOnly)";
    }
    return text;
}

}  // namespace Velto
