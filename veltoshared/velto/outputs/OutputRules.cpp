#include "velto/outputs/OutputRules.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "velto/platform/files/FileNameLimits.h"
#include "velto/validators/PathValidator.h"

namespace Velto {

namespace {

// The file destination writes the day's file and its pieces under the output's name with "_YYYYMMDD"
// and "_<piece number>" (a 32-bit count) put before the extension: the name the file system must
// take is this much longer than the output's.
constexpr std::size_t kDatedNameGrowth =
    sizeof("_YYYYMMDD_") - 1 + std::numeric_limits<std::int32_t>::digits10 + 1;
constexpr std::size_t kMaxOutputFileNameBytes = Platform::MaxFileNameBytes - kDatedNameGrowth;
// So a name the length check takes always fits the file system as a whole path.
static_assert(MaxFileOutputNameLength + kDatedNameGrowth <= Platform::MaxPathBytes);

// Why the file system would refuse a name of the path, or none: each directory name and the file's
// own name with the date and piece number the destination adds.
std::optional<std::string> refuseNameLengths(const std::string& path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(Platform::PathSeparator, start);
        const bool last = end == std::string::npos;
        if (last) {
            end = path.size();
        }
        const std::size_t length = end - start;
        if (last && length > kMaxOutputFileNameBytes) {
            return "Invalid File Output - the name of the file has more than " +
                   std::to_string(kMaxOutputFileNameBytes) +
                   " bytes: the output adds the date and a piece number to it, and the file system takes names of "
                   "at most " +
                   std::to_string(Platform::MaxFileNameBytes) + " bytes";
        }
        if (!last && length > Platform::MaxFileNameBytes) {
            return "Invalid File Output - a directory name in the path has more than " +
                   std::to_string(Platform::MaxFileNameBytes) + " bytes, the most the file system takes";
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool isAsciiAlphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

OutputRefusal refusal(OutputRefusal::Member member, std::string reason)
{
    return OutputRefusal{member, std::move(reason)};
}

// Why a file output's name cannot be written to, or none. The existence of the file is not asked:
// an output may name a file its destination makes.
std::optional<std::string> refuseFileName(const std::string& name)
{
    if (name.size() > MaxFileOutputNameLength) {
        return "Invalid File Output - the file name has more than " + std::to_string(MaxFileOutputNameLength) +
               " characters";
    }
    PathValidator path(name, PathValidator::KIND_FILE, PathValidator::EMPTY_REJECTED, false);
    try {
        path.validate();
    } catch (const ValidationException& e) {
        return std::string(e.what());
    }
    return refuseNameLengths(name);
}

}  // namespace

std::optional<OutputRefusal> refuseOutput(const OutputConfig& output, const std::string& delimiter,
                                          const std::string& name, const std::vector<OutputConfig>& earlier)
{
    const bool network = output.kind == OutputConfig::NetworkKind;
    if (!network) {
        if (auto reason = refuseFileName(name)) {
            return refusal(OutputRefusal::Target, std::move(*reason));
        }
    }
    if (network && output.network.protocol == TLS_AUTH) {
        // The authentication exchange is spoken by the VELTO collectors only.
        if (output.format.type != VELTO && output.format.type != VELTO_V2) {
            return refusal(OutputRefusal::Format,
                           "Must specify VELTO or VELTO V2 format with TLS_AUTH for destination: " + name);
        }
        if (output.network.tlsAuthKey.empty()) {
            return refusal(OutputRefusal::AuthKey, "Must specify TLS Auth Key with TLS_AUTH for destination: " + name);
        }
    }
    if (delimiter.size() != 1) {
        return refusal(OutputRefusal::Delimiter, network
                                                     ? "Must specify a single character delimiter for destination: " + name
                                                     : "Must specify a delimiter for destination: " + name);
    }
    if (output.format.type == SYSLOG && isAsciiAlphanumeric(delimiter[0])) {
        return refusal(OutputRefusal::Delimiter,
                       "Must specify non-alphanumeric delimiter for SYSLOG (RFC3164) destination: " + name);
    }
    for (const auto& other : earlier) {
        if (other.kind != output.kind) {
            continue;
        }
        if (network && other.network.host == output.network.host && other.network.port == output.network.port &&
            other.network.protocol == output.network.protocol) {
            return refusal(OutputRefusal::Target,
                           "Invalid destination - A destination with this address, port and protocol has already "
                           "been configured." +
                               output.network.host + ":" + std::to_string(output.network.port));
        }
        if (!network && other.file.path == output.file.path) {
            return refusal(OutputRefusal::Target,
                           "Invalid File Output - A file output with this name has already been configured." +
                               narrowPath(output.file.path));
        }
    }
    return std::nullopt;
}

}  // namespace Velto
