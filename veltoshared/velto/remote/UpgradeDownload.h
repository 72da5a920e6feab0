#pragma once
// The state of the upgrade flow of `Velto::RemoteHandler`: the release being fetched, its part file
// and the files a failed download must not leave behind. Kept out of the client's header, which then
// needs neither the release's signature check nor the upgrade store.
//
// Owner: the client, for its life. Thread: the client's own.
#include <cstdint>
#include <fstream>
#include <string>

#include "velto/remote/upgrade/Release.h"
#include "velto/remote/upgrade/Store.h"

namespace Velto {

struct UpgradeDownload {
    std::string partName;
    // The digest of the installer that the part file holds the beginning of.
    std::string partDigest;
    // The files this download wrote that do not stay when it fails.
    std::string metaName;
    std::string installerName;
    Release release;
    FileSystemStore store;
    std::fstream chunkFile;
    std::uint16_t chunkCounter = 0;
};

}  // namespace Velto
