#pragma once
// A temporary directory removed with everything in it when the object goes out of scope.
#include <string>

#include <boost/filesystem.hpp>

namespace OrvaneTest {

class TempDir {
public:
    TempDir()
        : _path(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("orvane-tmp-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(_path);
    }
    ~TempDir()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return _path; }
    std::string file(const std::string& name) const { return (_path / name).string(); }

private:
    boost::filesystem::path _path;
};

}  // namespace OrvaneTest
