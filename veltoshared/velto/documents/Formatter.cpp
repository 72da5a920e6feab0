#include "velto/documents/Formatter.h"

#include <istream>
#include <ostream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "velto/base/Log.h"

namespace pt = boost::property_tree;

namespace Velto {

namespace {
log::Logger lg("---");
}  // namespace

Formatter::~Formatter() = default;

JSONFormatter::~JSONFormatter() = default;

void JSONFormatter::write(const pt::ptree& tree, std::ostream& stream)
{
    try {
        pt::write_json(stream, tree, true);
    } catch (const pt::ptree_error& e) {
        const std::string message = std::string("JSONFormatter: write: Failed to write json: ") + e.what();
        VELTO_LOG(lg, WARNING) << message;
        throw FormatterException(message);
    }
}

void JSONFormatter::read(pt::ptree& tree, std::istream& stream)
{
    pt::ptree document;
    try {
        pt::read_json(stream, document);
    } catch (const pt::ptree_error& e) {
        const std::string message = std::string("JSONFormatter: read: Failed to read json: ") + e.what();
        VELTO_LOG(lg, WARNING) << message;
        throw FormatterException(message);
    }
    tree.swap(document);
}

}  // namespace Velto
