#pragma once
// The rules an output keeps before it is stored, beside the outputs stored before it: the console's
// destinations page refuses a post that breaks one and a settings import refuses a document that
// does, in the same words, so that nothing an import stores makes every later save of the page fail.
//
// Plain functions over values; any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "velto/outputs/OutputConfig.h"

namespace Velto {

// Why an output may not be stored, and which of its settings is at fault.
struct OutputRefusal {
    enum Member {
        Target,      // the host (with port and protocol) or the file name
        Format,
        AuthKey,     // the TLS authentication key
        Delimiter,
    };
    Member member;
    std::string reason;
};

// The longest file name a file output takes (the destinations page's field holds no more).
inline constexpr std::size_t MaxFileOutputNameLength = 1023;

// The refusal of output (its host or path, protocol, port, format type and TLS authentication key set)
// beside the earlier outputs, or none. delimiter is the delimiter as given, before the format reads
// it; name is the host or file name as given, which the reasons quote. A file output's name must be
// an absolute path of a file of at most MaxFileOutputNameLength characters that the file system
// takes: no directory name longer than it allows, and room in the file's own name for the date and
// piece number that the file destination adds.
std::optional<OutputRefusal> refuseOutput(const OutputConfig& output, const std::string& delimiter,
                                          const std::string& name, const std::vector<OutputConfig>& earlier);

}  // namespace Velto
