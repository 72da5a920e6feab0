#pragma once
// Whole files read and written by the tests, as bytes.
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem/path.hpp>

namespace OrvaneTest {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's bytes with text (a new file when there is none).
inline void writeFile(const boost::filesystem::path& path, const std::string& text)
{
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << text;
}

// Adds text at the file's end (a new file when there is none).
inline void appendFile(const boost::filesystem::path& path, const std::string& text)
{
    std::ofstream(path.string(), std::ios::binary | std::ios::app) << text;
}

}  // namespace OrvaneTest
