// The upgrade flow: the release the manager names, its signed metafile, the installer in chunks, the
// check of the installer against every digest the metafile signs, and the start of the installer.
//
//   startUpgrade ─► release ─► metafile (signature, product, newer version, plain names)
//        ─► chunk 0, 1, … into <installer>.part (bounded offsets, bounded size, no wrap)
//        ─► final chunk: every signed digest matches ─► renamed into place ─► manifest finds it
//        ─► installer started (argument vector) ─► watchdog 600 s
//
// Any refusal clears the part file and ends in a report to the manager (reportUpgradeFailure), once
// for each release; the session goes on at the manager's rhythm (configuration and pings), and the
// same release is taken up again only after the upgrade's failure delay. A report the manager does
// not take (no connection, an answer other than a success) is sent again after that delay while the
// session goes on. Transport failures of the download retry the session after that delay. Only a
// started installer ends the upgrade's run of failures.
// Runs on the remote thread only.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <tuple>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/platform/files/PrivateDirectory.h"
#include "velto/platform/files/Process.h"
#include "velto/remote/CurlEasy.h"
#include "velto/remote/RemoteHandler.h"
#include "velto/remote/RemoteSession.h"
#include "velto/remote/UpgradeDownload.h"
#include "velto/remote/upgrade/HashStore.h"
#include "velto/remote/upgrade/Manifest.h"

namespace Velto {

namespace {

log::Logger lg("KOV");

constexpr std::int64_t kRetry = 30;
constexpr std::int64_t kWatchdog = 600;
constexpr std::uint32_t kMetaChunkSize = 131072;
constexpr std::uint32_t kChunkSize = 262144;
constexpr std::uint32_t kManifestVersion = 1;

using pt = boost::property_tree::ptree;

std::string jsonBody(const std::vector<std::pair<std::string, std::string>>& members)
{
    pt tree;
    for (const auto& [name, value] : members) {
        tree.push_back({name, pt(value)});
    }
    std::ostringstream text;
    boost::property_tree::write_json(text, tree, true);
    return text.str();
}

bool isHexDigest(const std::string& text)
{
    return !text.empty() && text.size() <= 128 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A plain file name: no separator, not "." or "..".
bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

bool isNewer(const Version& candidate, const Version& running)
{
    return std::make_tuple(candidate.getMajor(), candidate.getMinor(), candidate.getPatch()) >
           std::make_tuple(running.getMajor(), running.getMinor(), running.getPatch());
}

// The first whitespace-delimited token of a chunk text, decoded.
std::string decodeChunk(const std::string& text)
{
    std::istringstream stream(text);
    std::string token;
    stream >> token;
    try {
        return base64Decode(token);
    } catch (const std::exception& e) {
        throw std::invalid_argument(std::string("invalid Base64: ") + e.what());
    }
}

}  // namespace

void RemoteHandler::startUpgrade(const std::string& version)
{
    _offeredRelease = version;
    if (_options.releaseSigner.publicKeyPem.empty()) {
        VELTO_LOG(lg, ERROR) << "No release signer is configured: the upgrade to " << version << " is refused";
        reportUpgradeFailure("No release signer is configured on the agent");
        return;
    }
    if (_download->store.getRoot().empty()) {
        const std::string root = _agent.installedProduct().upgradeDirectory;
        const std::string refusal = Platform::preparePrivateDirectory(root);
        if (!refusal.empty()) {
            VELTO_LOG(lg, ERROR) << "The upgrade directory is refused: " << refusal;
            reportUpgradeFailure("The upgrade directory is refused: " + refusal);
            return;
        }
        _download->store.setRoot(root);
    }
    _upgrading = true;
    requestRelease(version);
}

void RemoteHandler::retryUpgrade(std::int32_t type)
{
    _upgrading = false;
    // The pings in between succeed: the upgrade's own count makes a failing download wait longer
    // each time.
    const std::int64_t delay = failureDelay(kRetry, _upgradeFailures);
    if (type == VersionRequest) {
        queueRequest(VersionRequest, [this] { requestAPIVersion(); }, delay);
    } else {
        queueRequest(Reconnect, [this] { requestReconnect(); }, delay);
    }
}

void RemoteHandler::closePartFile()
{
    if (_download->chunkFile.is_open()) {
        _download->chunkFile.close();
    }
    _download->chunkFile.clear();
}

// ----- release ------------------------------------------------------------------------------------

void RemoteHandler::requestRelease(const std::string& version)
{
    if (!transferIdle(Upgrade, [this, version] { requestRelease(version); })) {
        return;
    }
    try {
        Version parsed(version);
        (void)parsed;
    } catch (const std::exception&) {
        reportUpgradeFailure("Requested release was missing data");
        return;
    }
    const std::string url =
        tokenURL("/release/" + _agent.installedProduct().packagePrefix + "/" + version, _agent.agentToken());
    prepare(url, true);
    _easy->setGetRequest();
    _easy->perform([this](const boost::system::error_code& error) { handleRelease(error); });
}

void RemoteHandler::handleRelease(const boost::system::error_code& error)
{
    if (!isRunning() || error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        VELTO_LOG(lg, ERROR) << "Release: Failed to connect to UpdateProvider: " << error.message();
        retryUpgrade(VersionRequest);
        return;
    }
    const long status = responseCode();
    if (status != 200) {
        VELTO_LOG(lg, ERROR) << "Release: Failed https request, got:" << status << ":"
                             << remote::shortened(responseBody());
        retryUpgrade(VersionRequest);
        return;
    }
    try {
        const pt answer = remote::parseAnswer(responseBody());
        if (answer.get<std::string>("status") != "success") {
            VELTO_LOG(lg, ERROR) << "Release: Failed request, attempting reconnect";
            retryUpgrade(VersionRequest);
            return;
        }
        const auto manifestVersion = answer.get_optional<std::uint32_t>("data.manifest-version");
        const auto data = answer.get_child_optional("data.release");
        if (!manifestVersion || !data) {
            VELTO_LOG(lg, ERROR) << "Release: Required fields were not present";
            reportUpgradeFailure("Requested release was missing data");
            return;
        }
        if (*manifestVersion > kManifestVersion) {
            VELTO_LOG(lg, ERROR) << "Release: is not understood by this product, please manually update the product";
            reportUpgradeFailure("Requested release not understood by this product");
            return;
        }
        _download->release = Release();
        _download->release.parse(*data);
        if (_download->release.metaHash.empty()) {
            reportUpgradeFailure("Requested release contains no validation data");
            return;
        }
        requestMetaFile();
    } catch (const boost::property_tree::ptree_error& e) {
        VELTO_LOG(lg, ERROR) << "Release: Failed reading response from UpdateProvider: " << e.what();
        retryUpgrade(VersionRequest);
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Release: Failed parsing response from UpdateProvider: " << e.what();
        retryUpgrade(VersionRequest);
    }
}

// ----- metafile -----------------------------------------------------------------------------------

void RemoteHandler::requestMetaFile()
{
    const std::string digest = _download->release.metaHash.begin()->second;
    if (!isHexDigest(digest)) {
        reportUpgradeFailure("Requested release contains no validation data");
        return;
    }
    const std::string url = tokenURL("/download/" + digest, _agent.agentToken());
    prepare(url, true);
    _easy->setJsonRequest(jsonBody({{"index", "0"}, {"chunkSize", std::to_string(kMetaChunkSize)}}), "GET");
    _easy->perform([this](const boost::system::error_code& error) { handleMetaFile(error); });
}

void RemoteHandler::handleMetaFile(const boost::system::error_code& error)
{
    if (!isRunning() || error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        VELTO_LOG(lg, ERROR) << "MetaFile: Failed to connect to UpdateProvider: " << error.message();
        retryUpgrade(Reconnect);
        return;
    }
    const long status = responseCode();
    if (status != 200) {
        VELTO_LOG(lg, ERROR) << "MetaFile Failed https request, got:" << status << ":"
                             << remote::shortened(responseBody());
        retryUpgrade(Reconnect);
        return;
    }
    std::shared_ptr<Release> signedRelease;
    std::string metafile;
    try {
        const pt answer = remote::parseAnswer(responseBody());
        if (answer.get<std::string>("status") != "success") {
            VELTO_LOG(lg, ERROR) << "MetaFile: Failed request, attempting reconnect";
            retryUpgrade(Reconnect);
            return;
        }
        const auto chunk = answer.get_optional<std::string>("data.chunk");
        if (!chunk) {
            VELTO_LOG(lg, ERROR) << "MetaFile: Missing parameters from server";
            reportUpgradeFailure("Metafile Missing parameters from server");
            return;
        }
        metafile = decodeChunk(*chunk);
        VELTO_LOG(lg, TRACE) << "Received MetaFile";
        signedRelease = Release::verify(metafile, _options.releaseSigner);
    } catch (const boost::property_tree::ptree_error& e) {
        VELTO_LOG(lg, ERROR) << "MetaFile: Failed reading response from UpdateProvider: " << e.what();
        reportUpgradeFailure("MetaFile: Failed reading response from Update Provider");
        return;
    } catch (const std::exception& e) {
        // A metafile that does not prove itself is reported: the manager learns why nothing happens.
        VELTO_LOG(lg, ERROR) << "MetaFile: Invalid parameters supplied by server:" << e.what();
        reportUpgradeFailure(std::string("MetaFile: Invalid parameters supplied by server:") + e.what());
        return;
    }

    if (signedRelease->version != _download->release.version || signedRelease->staticName != _download->release.staticName) {
        VELTO_LOG(lg, ERROR) << "MetaFile: content doesn't match requested upgrade";
        reportUpgradeFailure("Metafile content doesn't match requested upgrade release");
        return;
    }
    const InstalledProduct product = _agent.installedProduct();
    if (signedRelease->productName != product.displayName) {
        VELTO_LOG(lg, ERROR) << "MetaFile: the release is for another product: " << signedRelease->productName;
        reportUpgradeFailure("The release is for another product");
        return;
    }
    try {
        if (!isNewer(signedRelease->version, Version(product.version))) {
            VELTO_LOG(lg, ERROR) << "MetaFile: release " << signedRelease->version.toString()
                                 << " is not newer than the running version " << product.version;
            reportUpgradeFailure("The release is not newer than the running version");
            return;
        }
    } catch (const std::exception& e) {
        reportUpgradeFailure(std::string("The running version cannot be compared: ") + e.what());
        return;
    }
    if (!isPlainName(signedRelease->executableName)) {
        VELTO_LOG(lg, ERROR) << "MetaFile: the installer's name is not a plain file name";
        reportUpgradeFailure("Metafile names an installer outside the upgrade directory");
        return;
    }
    _download->release = *signedRelease;

    const boost::filesystem::path executable(_download->release.executableName);
    const std::string metaName = executable.stem().string() + "-Meta.txt";
    try {
        if (_download->store.rootIsFile()) {
            // The directory is never removed wholesale from a pushed path.
            throw std::runtime_error("the upgrade directory is not a directory");
        }
        _download->store.createRoot();
        _download->metaName = metaName;
        _download->store.write(metaName, metafile);
    } catch (const std::exception& e) {
        std::string path;
        try {
            path = _download->store.resolvePath(metaName).string();
        } catch (const std::exception&) {
            path = metaName;
        }
        const std::string message = "MetaFile could not be written to disk on agent machine: " + path;
        VELTO_LOG(lg, ERROR) << message << " (" << e.what() << ")";
        reportUpgradeFailure(message);
        return;
    }
    requestChunk();
}

// ----- installer chunks ---------------------------------------------------------------------------

void RemoteHandler::requestChunk()
{
    if (!transferIdle(Upgrade, [this] { requestChunk(); })) {
        return;
    }
    const std::string digest = _download->release.payloadDigests.rbegin()->second;
    if (!isHexDigest(digest)) {
        reportUpgradeFailure("Requested release contains no validation data");
        return;
    }
    if (_download->partName.empty() || !_download->chunkFile.is_open() || _download->partDigest != digest) {
        // An interrupted download continues only for the installer it began; another release
        // starts over in a new part file.
        removePartFile();
        _download->chunkCounter = 0;
        _download->partName = _download->release.executableName + ".part";
        _download->partDigest = digest;
        std::string path;
        try {
            path = _download->store.resolvePath(_download->partName).string();
            // A new release starts a new part file; a link in its place is refused by the write.
            _download->store.write(_download->partName, std::string());
            _download->chunkFile.open(path, std::ios::in | std::ios::out | std::ios::binary);
        } catch (const std::exception&) {
            _download->chunkFile.setstate(std::ios::failbit);
        }
        if (!_download->chunkFile.is_open() || !_download->chunkFile) {
            const std::string message = "Failed to create update file on agent machine:" + path;
            VELTO_LOG(lg, ERROR) << message;
            reportUpgradeFailure(message);
            return;
        }
    }
    const std::string url = tokenURL("/download/" + digest, _agent.agentToken());
    prepare(url, true);
    _easy->setJsonRequest(
        jsonBody({{"index", std::to_string(_download->chunkCounter)}, {"chunkSize", std::to_string(kChunkSize)}}), "GET");
    _easy->perform([this](const boost::system::error_code& error) { handleChunk(error); });
}

void RemoteHandler::handleChunk(const boost::system::error_code& error)
{
    if (!isRunning() || error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        VELTO_LOG(lg, ERROR) << "Manifest: Failed to connect to UpdateProvider: " << error.message();
        retryUpgrade(Reconnect);
        return;
    }
    const long status = responseCode();
    if (status != 200) {
        VELTO_LOG(lg, ERROR) << "Download Failed https request, got:" << status << ":"
                             << remote::shortened(responseBody());
        retryUpgrade(Reconnect);
        return;
    }
    std::string bytes;
    std::uint64_t offset = 0;
    bool final = false;
    try {
        const pt answer = remote::parseAnswer(responseBody());
        if (answer.get<std::string>("status") != "success") {
            VELTO_LOG(lg, ERROR) << "Download: Failed request, attempting reconnect";
            reportUpgradeFailure("Download failed, error received from UpdateProvider");
            return;
        }
        const auto chunk = answer.get_optional<std::string>("data.chunk");
        const auto index = answer.get_optional<std::uint16_t>("data.index");
        const auto chunkSize = answer.get_optional<std::uint32_t>("data.chunkSize");
        final = answer.get_optional<bool>("data.final").value_or(false);
        if (!chunk || !index || !chunkSize) {
            VELTO_LOG(lg, ERROR) << "Download: Missing parameters from UpdateProvider";
            reportUpgradeFailure("Download missing parameters from UpdateProvider");
            return;
        }
        bytes = decodeChunk(*chunk);
        VELTO_LOG(lg, TRACE) << "Download: Received update fileIndex " << *index << " for " << _download->partName;
        // Offsets in 64 bits, within the chunk size asked for and the largest installer taken.
        offset = static_cast<std::uint64_t>(*index) * *chunkSize;
        if (*chunkSize > kChunkSize || bytes.size() > *chunkSize ||
            offset + bytes.size() > _options.maxInstallerBytes) {
            VELTO_LOG(lg, ERROR) << "Download: the installer exceeds what this agent takes";
            reportUpgradeFailure("Download exceeds the largest installer this agent takes");
            return;
        }
    } catch (const boost::property_tree::ptree_error& e) {
        VELTO_LOG(lg, ERROR) << "Download: Failed reading response from UpdateProvider: " << e.what();
        retryUpgrade(Reconnect);
        return;
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Download: Invalid parameters supplied by server" << e.what();
        reportUpgradeFailure(std::string("Download: Invalid parameters supplied by server: ") + e.what());
        return;
    }

    _download->chunkFile.clear();
    _download->chunkFile.seekp(static_cast<std::streamoff>(offset));
    if (_download->chunkFile.good()) {
        _download->chunkFile.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    if (!_download->chunkFile.good()) {
        const std::string message =
            "Failed to write upgrade file to disk on agent machine:" + _download->store.resolvePath(_download->partName).string();
        VELTO_LOG(lg, WARNING) << message;
        reportUpgradeFailure(message);
        return;
    }
    if (!final) {
        if (_download->chunkCounter == 0xFFFF) {
            // The next index would wrap onto the first chunk.
            VELTO_LOG(lg, ERROR) << "Download: the installer does not end";
            reportUpgradeFailure("Download does not end");
            return;
        }
        ++_download->chunkCounter;
        requestChunk();
        return;
    }
    finishDownload();
}

void RemoteHandler::finishDownload()
{
    const boost::filesystem::path partPath = _download->store.resolvePath(_download->partName);
    const boost::filesystem::path executablePath = _download->store.resolvePath(_download->release.executableName);
    _download->chunkFile.close();
    if (!_download->chunkFile) {
        const std::string message = "Failed to write end file to disk on agent machine:" + partPath.string();
        VELTO_LOG(lg, WARNING) << message;
        reportUpgradeFailure(message);
        return;
    }
    try {
        // Every digest the metafile signs must match the downloaded file before it takes the
        // installer's name; a file that does not match is deleted.
        HashStore hashes(_download->store);
        hashes.setHashTypes(3);
        hashes.update();
        const auto digests = hashes.getHashes(_download->partName);
        for (const auto& [kind, digest] : _download->release.payloadDigests) {
            const auto found = digests.find(kind);
            if (found == digests.end() || found->second != digest) {
                boost::system::error_code ignored;
                boost::filesystem::remove(partPath, ignored);
                throw std::runtime_error("the download does not match the digests of its metafile");
            }
        }
        VELTO_LOG(lg, DEBUG) << "Download: Renaming " << _download->partName << " to " << _download->release.executableName << " in \""
                             << _download->store.getRoot().string() << "\"";
        boost::system::error_code renameError;
        boost::filesystem::rename(partPath, executablePath, renameError);
        if (renameError) {
            const std::string message = "Failed renaming file:" + partPath.string() + " to: " +
                                        executablePath.string() + ":" + renameError.message();
            VELTO_LOG(lg, WARNING) << message;
            reportUpgradeFailure(message);
            return;
        }
        _download->partName.clear();
        _download->partDigest.clear();
        _download->installerName = _download->release.executableName;
        Manifest manifest(hashes, _options.releaseSigner);
        manifest.refresh();
        const auto found = manifest.find(_download->release.staticName, _download->release.version);
        VELTO_LOG(lg, DEBUG) << "Triggering Upgrade of to version: " << _download->release.version.toString();
        if (found->payloadPath.empty() || found->payloadPath != boost::filesystem::path(_download->release.executableName)) {
            VELTO_LOG(lg, ERROR) << "Unable to find downloaded release, upgrade failed";
            reportUpgradeFailure("Unable to find downloaded release, upgrade failed");
            return;
        }
        // The installer is the agent's own file now: private, and runnable on this platform.
        boost::filesystem::permissions(executablePath, boost::filesystem::owner_all);
        const std::vector<std::string> arguments = {executablePath.string(), "/suppressmsgboxes", "/upgrade",
                                                    "/verysilent"};
        VELTO_LOG(lg, DEBUG) << "Running command: \"" << executablePath.string()
                             << "\" /suppressmsgboxes /upgrade /verysilent";
        std::error_code spawnError;
        std::int64_t started = 0;
        if (!Platform::startProgram(arguments, _download->store.getRoot().string(), spawnError, started)) {
            reportUpgradeFailure("Failed to run the installer: " + spawnError.message());
            return;
        }
        // One installer is looked after at a time; an earlier one has long been left to itself.
        Platform::collectProgram(_installer);
        _installer = started;
        collectInstaller();
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Downloaded Upgrade files fail validation against Metafile:" << e.what();
        reportUpgradeFailure("Downloaded Upgrade files fail validation against Metafile");
        return;
    }
    // The installer and its metafile are the release now: they stay.
    _download->metaName.clear();
    _download->installerName.clear();
    resetFailures();
    _upgradeFailures = 0;
    queueRequest(Upgrade, [this] { reportUpgradeFailure("The installer did not complete within the expected time"); },
                 kWatchdog);
}

// ----- failure report -----------------------------------------------------------------------------

void RemoteHandler::removeStored(std::string& name)
{
    if (name.empty()) {
        return;
    }
    try {
        boost::system::error_code ignored;
        boost::filesystem::remove(_download->store.resolvePath(name), ignored);
    } catch (const std::exception&) {
    }
    name.clear();
}

void RemoteHandler::removePartFile()
{
    closePartFile();
    removeStored(_download->partName);
    _download->partDigest.clear();
}

void RemoteHandler::collectInstaller()
{
    if (_installer == 0) {
        return;
    }
    if (Platform::collectProgram(_installer)) {
        _installer = 0;
        return;
    }
    // Looked at again every second while it runs (an installer that stops the agent ends it).
    queueRequest(Installer, [this] { collectInstaller(); }, 1);
}

void RemoteHandler::reportUpgradeFailure(const std::string& message)
{
    _upgrading = false;
    // Nothing of a failed download stays: the part file, the signed metafile and an installer that
    // was not started.
    removePartFile();
    removeStored(_download->metaName);
    removeStored(_download->installerName);
    if (!transferIdle(Upgrade, [this, message] { reportUpgradeFailure(message); })) {
        return;
    }
    const std::string release = _offeredRelease;
    if (_memory->wasReported(release)) {
        // The same release is taken up again only after the delay, however often it is offered.
        _memory->refused(release,
                         std::chrono::steady_clock::now() + failureDelay(kRetry, _upgradeFailures) * _options.second);
        VELTO_LOG(lg, DEBUG) << "UpgradeFailed: release " << release << " was reported before: " << message;
        continueSession(_nextPing);
        return;
    }
    // A report of an earlier refusal that waits for its time is not sent as well: this one goes now.
    _armed.erase(UpgradeReport);
    sendUpgradeReport(release, message, true);
}

void RemoteHandler::sendUpgradeReport(const std::string& release, const std::string& message, bool resumeSession)
{
    if (!transferIdle(UpgradeReport,
                      [this, release, message, resumeSession] { sendUpgradeReport(release, message, resumeSession); })) {
        return;
    }
    const std::string url = tokenURL("/upgrade", _agent.agentToken());
    VELTO_LOG(lg, DEBUG) << "UpgradeFailed: " << shownURL(url) << message;
    prepare(url, true);
    _easy->setJsonRequest(jsonBody({{"status", "error"}, {"msg", message}}), "GET");
    _easy->perform([this, release, message, resumeSession](const boost::system::error_code& error) {
        handleUpgradeReport(error, release, message, resumeSession);
    });
}

void RemoteHandler::handleUpgradeReport(const boost::system::error_code& error, const std::string& release,
                                        const std::string& message, bool resumeSession)
{
    if (!isRunning() || error == boost::asio::error::operation_aborted) {
        return;
    }
    bool taken = false;
    if (error) {
        VELTO_LOG(lg, ERROR) << "Upgrade: Failed to connect to KOV: " << error.message();
    } else if (const long status = responseCode(); status != 200) {
        remote::logHttpFailure("Upgrade: Failed https request from KOV, got:", status, responseBody());
    } else {
        try {
            taken = remote::parseAnswer(responseBody()).get<std::string>("status") == "success";
            if (!taken) {
                VELTO_LOG(lg, TRACE) << "Upgrade: Failed notifing KOV of error";
            }
        } catch (const std::exception& e) {
            VELTO_LOG(lg, ERROR) << "Upgrade: Failed reading response from KOV: " << e.what();
        }
    }
    // One step of the upgrade's failures for each report: the release is taken up again, and a
    // report the manager did not take is sent again, only after the delay.
    const std::int64_t delay = failureDelay(kRetry, _upgradeFailures);
    _memory->refused(release, std::chrono::steady_clock::now() + delay * _options.second);
    if (taken) {
        // The manager knows: the release is not reported again, also by the client a restart makes.
        _memory->reported(release);
    } else {
        VELTO_LOG(lg, DEBUG) << "Upgrade: the report of release " << release << " is sent again in " << delay
                             << " seconds";
        queueRequest(UpgradeReport, [this, release, message] { sendUpgradeReport(release, message, false); }, delay);
    }
    if (resumeSession) {
        // The session goes on at the rhythm the offer's ping asked for, whatever became of the report.
        continueSession(_nextPing);
    }
}

}  // namespace Velto
