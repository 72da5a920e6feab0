#pragma once
// The releases whose signed metafiles lie in the upgrade directory, each matched with the stored
// file its installer digests name.
//
// refresh() hashes every stored file, checks every ".txt" file as a metafile (an invalid one is
// skipped with a WARNING) and replaces the list; find() looks a release up by static name and
// version. Made for one check on the remote-management thread; the list is replaced and read under
// the manifest's mutex.
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "velto/remote/upgrade/HashStore.h"
#include "velto/remote/upgrade/Release.h"

namespace Velto {

class Manifest : public HashStore {
public:
    Manifest(const HashStore& store, ReleaseSigner signer);
    ~Manifest() override;

    void refresh();
    // Throws std::runtime_error "Release Not Found".
    std::shared_ptr<Release> find(const std::string& staticName, const Version& version);
    // Sets the release's payload flag, status message and payload path from the stored digests.
    // A release is valid only when every digest its metafile signs names one and the same file.
    void verifyPayload(Release& release);

private:
    ReleaseSigner _signer;
    std::list<std::shared_ptr<Release>> _releases;
    std::mutex _mutex;
};

}  // namespace Velto
