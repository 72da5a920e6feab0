#pragma once
// File-status queries for paths written the way the agent's settings write them: separators "\" or
// "/", with or without a drive letter. On this platform a path is looked up with "/" separators and a
// leading drive ("C:") standing for the one root, so "C:\var\log" and "/var/log" name the same
// directory.
#include <string>

namespace Velto {
namespace Platform {

struct FileStatus {
    enum Type {
        NOT_FOUND,  // nothing there, a component that is no directory, or a name the system refuses
        DIRECTORY,
        OTHER,      // a regular file or any other existing object
        FAILED,     // the query itself failed (access denied, symbolic-link loop, ...)
    };
    Type type = NOT_FOUND;
    std::string errorText;  // the system's text for the error of a FAILED query
};

// The path this platform looks up for an agent path.
std::string nativePath(const std::string& path);

// The status of the object an agent path names, following symbolic links.
FileStatus queryFileStatus(const std::string& path);

}  // namespace Platform
}  // namespace Velto
