#pragma once
// The console's fixed files, part of the program: the static files the site serves (stylesheets,
// scripts, images, fonts) and the HTML of its templates. The build makes them from the project's own
// files and from the web libraries of Debian's packages, each library with its licence notice.
#include <cstddef>
#include <string>
#include <vector>

namespace Orvane {

struct ConsoleFile {
    // The site path ("/style.css"), or "template:" and the file name for a template.
    const char* path;
    // Empty for templates.
    const char* contentType;
    const unsigned char* data;
    std::size_t size;

    std::string text() const { return std::string(reinterpret_cast<const char*>(data), size); }
};

// Every file, static files in the order the site registers them.
const std::vector<ConsoleFile>& consoleFiles();
// The text of the template with that file name; throws std::out_of_range when there is none.
std::string consoleTemplate(const std::string& name);

}  // namespace Orvane
