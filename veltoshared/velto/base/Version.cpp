/*
 * Parses, prints and compares version numbers. Parsing matches the whole text against one pattern
 * before it converts the captured groups, and _hasPatch records whether a patch was written, so
 * that toString can restore the same shape.
 */
#include "velto/base/Version.h"

#include <stdexcept>

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

namespace Velto {

namespace {

const boost::regex& versionPattern()
{
    // The group around the patch's dot does not capture, which keeps the patch digits at group 3
    // and the suffix at group 4, as parse expects.
    static const boost::regex pattern(R"(^(\d+)\.(\d+)(?:\.(\d+)){0,1}(-[-_A-Za-z0-9]+){0,1}$)");
    return pattern;
}

}  // namespace

Version::Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string suffix)
    : _hasPatch(true), _major(major), _minor(minor), _patch(patch), _suffix(std::move(suffix))
{
}

Version::Version(const std::string& text)
{
    parse(text);
}

void Version::parse(const std::string& text)
{
    // regex_match: the whole text has to match, so a line break cannot slip past "$".
    boost::smatch match;
    if (!boost::regex_match(text, match, versionPattern())) {
        throw std::runtime_error("Invalid Version:" + text);
    }

    _major = boost::lexical_cast<std::uint64_t>(match.str(1));
    _minor = boost::lexical_cast<std::uint64_t>(match.str(2));
    if (match[3].matched) {
        _patch = boost::lexical_cast<std::uint64_t>(match.str(3));
        _hasPatch = true;
    } else {
        // For "3.2-rc" group 3 is unmatched: the patch counts as 0, yet toString gives "3.2-rc"
        // and not "3.2.0-rc".
        _patch = 0;
        _hasPatch = false;
    }
    _suffix = match[4].matched ? match.str(4) : std::string();
}

std::string Version::toString() const
{
    std::string text = std::to_string(_major) + "." + std::to_string(_minor);
    if (_hasPatch) {
        text += "." + std::to_string(_patch);
    }
    return text + _suffix;
}

bool Version::operator==(const Version& other) const
{
    // Suffixes compare as exact text, so 3.2-rc differs from 3.2.
    return _major == other._major && _minor == other._minor && _patch == other._patch &&
           _suffix == other._suffix;
}

const std::vector<VersionRange>& supportedVersions()
{
    static const std::vector<VersionRange> ranges = {
        VersionRange(Version(5, 8, 0), Version(999, 999, 999)),
    };
    return ranges;
}

}  // namespace Velto
