#pragma once
// Where the text of one match began in its file: the read state of the file (identity, committed
// position, pending text) just before the read the match was made of. Every event made of the match
// carries it, so that when the queues cannot keep an event (its cache file could not be written at
// shutdown), the driver can move the file's saved read state back to it: reading from there with that
// pending text makes the same records again.
//
// Made by the watch on the driver thread; immutable and shared by the match and its events.
#include <cstdint>
#include <string>

#include "velto/platform/files/FileStatus.h"

namespace LogAudit {

struct ReadMark {
    // The log source's uuid.
    std::string source;
    Velto::FileIdentity identity;
    std::int64_t position = 0;
    std::string pending;
};

}  // namespace LogAudit
