/*
 * Builds the list of releases from the stored files: refresh() rehashes the store, verifies each
 * ".txt" metafile and lets verifyPayload() match the signed digests with a file. It works on a
 * copy of the given HashStore, so the hash types must be set on that store before the copy, or on
 * the manifest before refresh(). A release whose payload check fails stays in the list with
 * payloadValid false, so callers of find() must look at that flag.
 */
#include "velto/remote/upgrade/Manifest.h"

#include <stdexcept>

#include "velto/base/Log.h"

namespace Velto {

namespace {

log::Logger lg("Manifest");

}  // namespace

Manifest::Manifest(const HashStore& store, ReleaseSigner signer) : HashStore(store), _signer(std::move(signer)) {}

Manifest::~Manifest() = default;

void Manifest::refresh()
{
    VELTO_LOG(lg, TRACE) << "Refreshing manifest";
    std::list<std::shared_ptr<Release>> releases;
    try {
        // This comes first, since getHashes() and verifyPayload() read the table it builds.
        update();
        for (const auto& path : list()) {
            if (path.extension().string() != ".txt") {
                continue;
            }
            VELTO_LOG(lg, TRACE) << "Metafile: \"" << path.string() << "\"";
            const std::string text = read(path);
            try {
                auto release = Release::verify(text, _signer);
                release->metafilePath = path;
                release->metaHash = getHashes(path);
                verifyPayload(*release);
                VELTO_LOG(lg, TRACE) << release->describe();
                releases.push_back(std::move(release));
            } catch (const std::runtime_error& e) {
                // One bad metafile is skipped here; a std::runtime_error from update(), list() or
                // read() goes to the outer handler, which leaves the previous list in place.
                VELTO_LOG(lg, WARNING) << "Error/invalid metafile, ignoring: \"" << path.string() << "\" (" << e.what()
                                       << ")";
            }
        }
    } catch (const std::runtime_error& e) {
        VELTO_LOG(lg, WARNING) << "Failed to update manifest: " << e.what();
        return;
    }
    // The lock covers the replacement alone, so find() does not wait for the hashing.
    std::lock_guard<std::mutex> hold(_mutex);
    _releases = std::move(releases);
}

std::shared_ptr<Release> Manifest::find(const std::string& staticName, const Version& version)
{
    std::lock_guard<std::mutex> hold(_mutex);
    for (const auto& release : _releases) {
        if (release->staticName == staticName && release->version == version) {
            return release;
        }
    }
    throw std::runtime_error("Release Not Found");
}

void Manifest::verifyPayload(Release& release)
{
    if (release.payloadDigests.empty()) {
        release.payloadValid = false;
        release.statusMessage = "No hash found for payload verification";
        return;
    }
    std::size_t visited = 0;
    std::size_t found = 0;
    boost::filesystem::path first;
    for (const auto& entry : release.payloadDigests) {
        ++visited;
        if (!hasHash(entry.second)) {
            continue;
        }
        const boost::filesystem::path path = findHash(entry.second);
        if (found++ == 0) {
            first = path;
        } else if (path != first) {
            release.statusMessage = "Hash inconsistency for binary for release";
            release.payloadValid = false;
            return;
        }
    }
    // Example: SHA256 and SHA512 are both signed but only SHA-512 was hashed; visited is 2, found
    // is 1, and the release is invalid.
    if (found != visited) {
        release.payloadValid = false;
        release.statusMessage = found > 0 ? "Hash verification of payLoad failed" : "Executable not found for release";
        return;
    }
    release.payloadValid = true;
    release.payloadPath = first;
}

}  // namespace Velto
