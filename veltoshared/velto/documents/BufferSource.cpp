/*
 * Keeps a settings document in one string stream that reading, writing and the text accessors
 * share, leaving conversion to the formatter.
 */
#include "velto/documents/BufferSource.h"

#include <boost/property_tree/ptree.hpp>

#include "velto/documents/Formatter.h"

namespace Velto {

BufferSource::BufferSource(Formatter& formatter) : _formatter(formatter) {}

BufferSource::~BufferSource() = default;

bool BufferSource::exists() const
{
    return true;
}

bool BufferSource::read(boost::property_tree::ptree& tree, int)
{
    _formatter.read(tree, _stream);
    return true;
}

bool BufferSource::write(const boost::property_tree::ptree& tree)
{
    // A separate stream takes the output, so a formatter that throws midway never touches _stream.
    std::ostringstream text;
    _formatter.write(tree, text);
    setText(text.str());
    return true;
}

std::string BufferSource::describe() const
{
    return "BufferSource";
}

std::string BufferSource::getText() const
{
    return _stream.str();
}

void BufferSource::setText(const std::string& text)
{
    _stream.str(text);
    // str() keeps the state flags, so a failure left by an earlier read would block the next.
    _stream.clear();
    _stream.seekg(0);
    _stream.seekp(0);
}

}  // namespace Velto
