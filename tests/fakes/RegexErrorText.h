#pragma once
// The text Boost.Regex gives for a pattern it refuses, for tests that read a refusal quoting it.
#include <string>

#include <boost/regex.hpp>

namespace OrvaneTest {

// The error text of compiling pattern; empty when it compiles.
inline std::string regexErrorText(const std::string& pattern)
{
    try {
        boost::regex compiled(pattern);
    } catch (const boost::regex_error& e) {
        return e.what();
    }
    return std::string();
}

}  // namespace OrvaneTest
