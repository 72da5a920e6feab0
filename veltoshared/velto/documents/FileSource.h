#pragma once
// A settings document in a file: the command-line import and export read and write through it. The
// formatter (JSON or INF document) turns the tree into text and back; the source uses it and does not
// own it, so the formatter must outlive the source.
//
// Writing never loses the old document: the new one goes to a private temporary file (0600) in the
// same directory, is flushed to disk and renamed over the old one, which also replaces a symbolic
// link at the path rather than writing through it. An export carries the encrypted keys, so the file
// is always 0600. Failures are thrown as std::runtime_error with the path and the system's error text;
// formatter errors pass through unchanged.
//
// Made on the stack for one import or export and used by one thread.
#include <cstddef>
#include <filesystem>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "velto/documents/Formatter.h"
#include "velto/settings/SettingsSource.h"

namespace Velto {

class Formatter;

class FileSource : public SettingsSource {
public:
    // The largest document read (the bound of every settings document).
    static constexpr std::size_t MaxDocumentSize = Velto::MaxDocumentSize;

    FileSource(const std::filesystem::path& path, Formatter& formatter);
    ~FileSource() override;

    // Whether the file exists; std::filesystem::filesystem_error when that cannot be told.
    bool exists() const override;
    // The formatter's tree of the file (mode is not used). Throws "Error opening configuration
    // file:<path> (<error>)" or "Error reading configuration file:<path> (<error>)"; the error is
    // "not a regular file" for a directory, device or pipe, and "larger than 16 MiB" for a file of
    // more than MaxDocumentSize bytes, neither of which is handed to the formatter.
    bool read(boost::property_tree::ptree& tree, int mode) override;
    // Replaces the file with the formatter's document of tree. Throws "Error opening configuration
    // file:<path> (<error>)" when the new file cannot be created and "Error writing configuration
    // file:<path> (<error>)" when it cannot be written or put in place; the old file is then untouched.
    bool write(const boost::property_tree::ptree& tree) override;
    // "FileSource:" followed by the path.
    std::string describe() const override;

private:
    std::filesystem::path _path;
    Formatter& _formatter;
};

}  // namespace Velto
