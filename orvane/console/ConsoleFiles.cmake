# The console's files: the project's own (orvane/console/files/) and the web libraries of Debian's
# packages (scripts/deps.sh installs them), embedded into the program by EmbedFiles.cmake. Nothing of
# the libraries is kept in the repository; each comes with its package's licence notice.
set(console_own ${CMAKE_SOURCE_DIR}/orvane/console/files)
set(js /usr/share/javascript)
set(fa /usr/share/fonts-font-awesome)
set(jquery "notice:/usr/share/doc/libjs-jquery/copyright|file:${js}/jquery/jquery.min.js")
set(underscore "notice:/usr/share/doc/libjs-underscore/copyright|file:${js}/underscore/underscore.min.js")
set(d3 "notice:/usr/share/doc/libjs-d3/copyright|file:${js}/d3/d3.min.js")
set(rickshaw "notice:/usr/share/doc/libjs-rickshaw/copyright|file:${js}/rickshaw/rickshaw.min.js")
set(normalize "notice:/usr/share/doc/node-normalize.css/copyright|file:${js}/normalize.css/normalize.css")
set(console_manifest_lines
  "/style.css\ttext/css\t${normalize}|notice:/usr/share/doc/fonts-font-awesome/copyright|fonts:${fa}/css/font-awesome.css|file:${js}/rickshaw/rickshaw.min.css|file:${console_own}/style.css"
  "/auth_style.css\ttext/css\t${normalize}|file:${console_own}/auth_style.css"
  "/velto_logo.png\timage/png\tfile:${console_own}/velto_logo.png"
  "/velto_logo.svg\timage/svg+xml\tfile:${console_own}/velto_logo.svg"
  "/auth_velto_logo.svg\timage/svg+xml\tfile:${console_own}/velto_logo.svg"
  "/select_arrow.png\timage/png\tfile:${console_own}/select_arrow.png"
  "/html5shiv.js\ttext/javascript\tnotice:/usr/share/doc/node-html5shiv/copyright|file:/usr/share/nodejs/html5shiv/dist/html5shiv.min.js"
  "/libs.js\ttext/javascript\t${jquery}|${underscore}"
  "/libs_with_rickshaw.js\ttext/javascript\t${jquery}|${underscore}|${d3}|${rickshaw}"
  "/auth_login.js\ttext/javascript\tfile:${console_own}/auth_login.js"
  "/favicon.ico\timage/x-icon\tfile:${console_own}/favicon.ico"
  "/FontAwesome.otf\tapplication/x-font-opentype\tfile:${fa}/fonts/FontAwesome.otf"
  "/fontawesome_webfont.eot\tapplication/vnd.ms-fontobject\tfile:${fa}/fonts/fontawesome-webfont.eot"
  "/fontawesome_webfont.svg\timage/svg+xml\tfile:${fa}/fonts/fontawesome-webfont.svg"
  "/fontawesome_webfont.ttf\tapplication/x-font-ttf\tfile:${fa}/fonts/fontawesome-webfont.ttf"
  "/fontawesome_webfont.woff\tapplication/font-woff\tfile:${fa}/fonts/fontawesome-webfont.woff"
  "/fontawesome_webfont.woff2\tapplication/font-woff2\tfile:${fa}/fonts/fontawesome-webfont.woff2")
file(GLOB console_templates CONFIGURE_DEPENDS ${console_own}/*.html)
foreach(template IN LISTS console_templates)
  get_filename_component(name ${template} NAME)
  list(APPEND console_manifest_lines "template:${name}\t\tfile:${template}")
endforeach()

set(console_inputs)
foreach(line IN LISTS console_manifest_lines)
  string(REGEX MATCHALL "(file|notice|fonts):[^|\t]+" parts "${line}")
  foreach(part IN LISTS parts)
    string(REGEX REPLACE "^[a-z]+:" "" input "${part}")
    if(NOT EXISTS ${input})
      message(FATAL_ERROR "${input} is missing: run scripts/deps.sh as root to install the console's web libraries")
    endif()
    list(APPEND console_inputs ${input})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES console_inputs)
string(REPLACE ";" "\n" console_manifest_text "${console_manifest_lines}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/console/manifest.txt CONTENT "${console_manifest_text}\n")
set(console_files_cpp ${CMAKE_BINARY_DIR}/generated/console/ConsoleFiles.cpp)
add_custom_command(OUTPUT ${console_files_cpp}
  COMMAND ${CMAKE_COMMAND} -D MANIFEST=${CMAKE_BINARY_DIR}/generated/console/manifest.txt
          -D OUTPUT=${console_files_cpp} -D WORK=${CMAKE_BINARY_DIR}/generated/console/work
          -P ${CMAKE_SOURCE_DIR}/orvane/console/EmbedFiles.cmake
  DEPENDS ${console_inputs} ${CMAKE_SOURCE_DIR}/orvane/console/EmbedFiles.cmake
          ${CMAKE_BINARY_DIR}/generated/console/manifest.txt
  COMMENT "Embedding the console's files" VERBATIM)
