# Writes the console's files into one C++ source: run by the build with -D MANIFEST=<file>
# -D OUTPUT=<.cpp> -D WORK=<directory>. Each manifest line is "path<TAB>content type<TAB>part|part|..."
# where a part is "file:<path>" (bytes as they are), "notice:<path>" (a licence text as a comment)
# or "fonts:<path>" (the icon stylesheet with its font addresses turned into the site's paths).
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${MANIFEST} lines)
file(MAKE_DIRECTORY ${WORK})
set(arrays "")
set(entries "")
set(index 0)
foreach(line IN LISTS lines)
  string(REPLACE "\t" ";" fields "${line}")
  list(GET fields 0 site_path)
  list(LENGTH fields field_count)
  if(field_count EQUAL 3)
    list(GET fields 1 content_type)
    list(GET fields 2 part_text)
  else()
    # A template has no content type.
    set(content_type "")
    list(GET fields 1 part_text)
  endif()
  string(REPLACE "|" ";" parts "${part_text}")
  list(LENGTH parts count)
  if(count EQUAL 1 AND parts MATCHES "^file:")
    string(SUBSTRING "${parts}" 5 -1 source)
  else()
    set(source ${WORK}/part${index})
    file(WRITE ${source} "")
    foreach(part IN LISTS parts)
      if(part MATCHES "^file:(.*)$")
        file(READ ${CMAKE_MATCH_1} text)
        file(APPEND ${source} "${text}\n")
      elseif(part MATCHES "^notice:(.*)$")
        file(READ ${CMAKE_MATCH_1} text)
        string(REPLACE "*/" "* /" text "${text}")
        file(APPEND ${source} "/*!\n${text}*/\n")
      elseif(part MATCHES "^fonts:(.*)$")
        file(READ ${CMAKE_MATCH_1} text)
        string(REPLACE "../fonts/fontawesome-webfont." "/fontawesome_webfont." text "${text}")
        file(APPEND ${source} "${text}\n")
      else()
        message(FATAL_ERROR "unknown part ${part}")
      endif()
    endforeach()
  endif()
  file(READ ${source} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char file${index}[] = {${bytes}0};\n")
  file(SIZE ${source} size)
  string(APPEND entries "        {\"${site_path}\", \"${content_type}\", file${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new
"// Made by the build from the console's files; not edited by hand.
#include \"orvane/console/ConsoleFiles.h\"

#include <stdexcept>

namespace Orvane {

namespace {
${arrays}}  // namespace

const std::vector<ConsoleFile>& consoleFiles()
{
    static const std::vector<ConsoleFile> files = {
${entries}    };
    return files;
}

std::string consoleTemplate(const std::string& name)
{
    const std::string path = \"template:\" + name;
    for (const auto& file : consoleFiles()) {
        if (path == file.path) {
            return file.text();
        }
    }
    throw std::out_of_range(\"no console template \" + name);
}

}  // namespace Orvane
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
