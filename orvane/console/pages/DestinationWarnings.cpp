/*
 * Compares destination and manager settings with the ports, protocols, delimiter, keys and folders
 * they are expected to use, and returns a warning text for what does not fit. The functions share
 * no state: each takes its input by reference, builds a fresh list and returns it, empty when
 * nothing stands out. The port check walks the outputs once, tests independent rules on each
 * network output and gathers two flags for a last test on the list as a whole. The file check asks
 * the file system about folders, so its answer can change from one call to the next.
 */
#include "orvane/console/pages/DestinationWarnings.h"

#include <system_error>

#include <boost/filesystem/path.hpp>
#include <boost/lexical_cast.hpp>

#include "velto/platform/files/FileStatus.h"
#include "velto/web/Form.h"

namespace Velto {

namespace {

// Several warning texts below spell these port numbers out as digits, so a change here needs the
// same change in the messages.
constexpr std::uint16_t kVeltoPort = 6161;
constexpr std::uint16_t kTlsPort = 6163;
constexpr std::uint16_t kTlsAuthPort = 6164;
constexpr std::uint16_t kSyslogPort = 514;
constexpr std::uint16_t kSyslogTlsPort = 6514;
constexpr std::uint16_t kManagerPort = 6262;

bool isVelto(EventFormatType type)
{
    return type == EventFormatType::VELTO || type == EventFormatType::VELTO_V2;
}

// JSON counts as syslog here, while CEF and LEEF do not: those two are warned about when they are
// on a syslog port, not when they are off it.
bool isSyslogFamily(EventFormatType type)
{
    return type == EventFormatType::SYSLOG || type == EventFormatType::SYSLOG_ALT ||
           type == EventFormatType::SYSLOG_5424 || type == EventFormatType::JSON;
}

}  // namespace

// The rules are separate tests, not alternatives, so one output can earn several warnings. A
// remote VELTO output over TLS on port 6161 gets two: 6161 is normally a UDP/TCP port, and TLS is
// expected on 6163.
std::vector<std::string> destinationPortWarnings(const std::vector<OutputConfig>& outputs,
                                                 const std::string& localHostName,
                                                 const std::string& placeholderKey)
{
    std::vector<std::string> warnings;
    bool seenLocal = false;
    bool seenRemote = false;
    for (const auto& output : outputs) {
        if (output.kind != OutputConfig::NetworkKind) {
            continue;
        }
        const std::string& host = output.network.host;
        const std::uint16_t port = output.network.port;
        const Protocol protocol = output.network.protocol;
        const EventFormatType format = output.format.type;
        const std::string portText = std::to_string(port);
        const std::string protocolText = protocolToString(protocol);
        const std::string formatText = EventFormat::typeName(format);
        // The host is compared as exact text. An empty localHostName is kept out of the
        // comparison, since it would otherwise equal an empty host and count that output as local.
        const bool local =
            host == "127.0.0.1" || host == "localhost" || (!localHostName.empty() && host == localHostName);
        if (local) {
            seenLocal = true;
        } else if (!host.empty()) {
            // An output with an empty host sets neither flag, so it cannot bring about the warning
            // on mixed local and remote destinations at the end.
            seenRemote = true;
        }

        if (port == kVeltoPort && format == EventFormatType::SYSLOG && !local) {
            warnings.push_back("You have configured to send SYSLOG format logs for host " + host +
                               " to a port 6161 that normally is VELTO format");
        }
        if (port == kTlsPort && protocol != TLS && !local) {
            warnings.push_back("You have configured 6163 as the port for host " + host + " to use protocol " +
                               protocolText + ", whereas Velto Tessivar uses protocol TLS for port 6163");
        }
        if (port == kVeltoPort && protocol == TLS && !local) {
            warnings.push_back("You have configured TLS as the protocol for host " + host +
                               " to connect to a port 6161 that is normally a 'UDP/TCP port' in Velto Tessivar");
        }
        // A web page is served over TCP, whose ports are separate from UDP ports, so a local UDP
        // destination on 6161 does not compete for the page's port and is left out.
        if (port == kVeltoPort && protocol != UDP && local) {
            warnings.push_back("You have configured TCP/TLS/TLS_AUTH as the protocol for host " + host +
                               " to connect to a port 6161, this is the port the webUI of the agent is running on "
                               "and may render the webUI inaccessible.");
        }
        // This test and the next are two halves of one rule: TLS_AUTH and port 6164 belong
        // together. TLS_AUTH on 6161 trips the first, TLS on 6164 the second, and TLS_AUTH on 6164
        // neither. Both hold for local hosts too.
        if (protocol == TLS_AUTH && port != kTlsAuthPort) {
            warnings.push_back("You have configured TLS_AUTH as the protocol for host " + host + " to a port " +
                               portText + ", whereas Velto Tessivar uses port 6164 for TLS_AUTH");
        }
        if (port == kTlsAuthPort && protocol != TLS_AUTH) {
            warnings.push_back("You have configured 6164 as the port for host " + host + " to use protocol " +
                               protocolText + ", whereas Velto Tessivar uses protocol TLS_AUTH for port 6164");
        }
        // TLS_AUTH is absent here and in the next test because its port rule above already covers
        // it whatever the format.
        if (isVelto(format) && (protocol == UDP || protocol == TCP) && port != kVeltoPort) {
            warnings.push_back("You have configured to send " + formatText + " format logs for " + protocolText +
                               " host " + host + " to a port " + portText + ", whereas Velto Tessivar uses port 6161");
        }
        if (isVelto(format) && protocol == TLS && port != kTlsPort) {
            warnings.push_back("You have configured to send " + formatText + " format logs for TLS host " + host +
                               " to a port " + portText + ", whereas Velto Tessivar uses port 6163 for TLS");
        }
        if ((isVelto(format) || format == EventFormatType::CEF || format == EventFormatType::LEEF) &&
            (port == kSyslogPort || port == kSyslogTlsPort)) {
            warnings.push_back("You have configured to send " + formatText + " format logs for host " + host +
                               " to ports 514 or 6514 that is normally SYSLOG format");
        }
        // Two pairings pass: 514 with UDP or TCP, and 6514 with TLS. Port 6514 over TCP is warned
        // about, and so is TLS_AUTH on whichever port.
        if (isSyslogFamily(format) && !(port == kSyslogPort && (protocol == UDP || protocol == TCP)) &&
            !(port == kSyslogTlsPort && protocol == TLS)) {
            warnings.push_back("You have configured to send SYSLOG format logs for host " + host + " to a port " +
                               portText +
                               ", whereas SYSLOG normally uses port 514 for UDP/TCP or port 6514 for TLS.");
        }
        // An empty placeholderKey switches this rule off; otherwise an output without a key would
        // equal it and be reported as using the default key.
        if (!placeholderKey.empty() && output.network.tlsAuthKey == placeholderKey && seenRemote &&
            protocol == TLS_AUTH && port == kTlsAuthPort) {
            warnings.push_back("You have not configured TLS Authentication Key yet for destination " + host +
                               ". Using default Authentication Key.");
        }
    }
    // This needs the flags of the whole list, so it comes after the loop, and it adds a single
    // warning however many outputs are mixed.
    if (seenLocal && seenRemote) {
        warnings.push_back("You have configured to send logs to a non-local network destination. "
                           "Please remove 127.0.0.1/localhost when a valid network destination is configured.");
    }
    return warnings;
}

std::vector<std::string> veltoDelimiterWarnings(const std::vector<OutputConfig>& outputs)
{
    std::vector<std::string> warnings;
    for (const auto& output : outputs) {
        // The delimiter's type is tested, not its character, so the rule depends on how the output
        // was classified.
        if (isVelto(output.format.type) && output.format.delimiterType != DelimiterType::TAB) {
            const std::string host = output.kind == OutputConfig::NetworkKind ? output.network.host : std::string();
            warnings.push_back(
                "You have specified VELTO or VELTO V2 format for destination " + host +
                ". If this destination is going to a Velto Tessivar the delimiter should be set to TAB.");
        }
    }
    return warnings;
}

std::vector<std::string> managerSettingsWarnings(const Form& form, const std::string& placeholderKey)
{
    std::vector<std::string> warnings;
    for (std::uint32_t i = 1;; ++i) {
        const std::string prefix = "KOV" + std::to_string(i) + "_";
        // The walk relies on entries numbered from 1 without gaps: the first prefix that has no
        // fields ends it, and a form without "KOV1_" fields gives no warnings.
        if (form.getFields(prefix).empty()) {
            break;
        }
        if (i != 1) {
            continue;
        }
        if (const auto portField = form.getField(prefix + "Port")) {
            std::uint16_t port = 0;
            try {
                port = static_cast<std::uint16_t>(boost::lexical_cast<std::uint32_t>(portField->getValue()));
            } catch (const boost::bad_lexical_cast&) {
                // Text that is no number counts as port 0. That differs from 6262, so the user
                // gets the port warning, and the exception does not leave this function.
                port = 0;
            }
            if (port != kManagerPort) {
                warnings.push_back("You have configured Velto Agent Manager port to " + std::to_string(port) +
                                   ", whereas Velto Agent Manager uses port 6262 as the default port.");
            }
        }
        if (const auto keyField = form.getField(prefix + "AuthKey")) {
            const std::string key = keyField->auxText.empty() ? keyField->getValue() : keyField->auxText;
            if (!placeholderKey.empty() && key == placeholderKey) {
                // The placeholder is a secret of this machine: the warning does not repeat it.
                warnings.push_back("You have not configured Velto Agent Manager Authentication key yet. "
                                   "Using default Authentication key.");
            }
        }
    }
    return warnings;
}

// Judges the folder and not the file itself. The tests form one else-if chain, so an output gets
// one reason at most.
std::vector<std::string> fileOutputWarnings(const std::vector<OutputConfig>& outputs)
{
    std::vector<std::string> warnings;
    for (const auto& output : outputs) {
        if (output.kind != OutputConfig::FileKind) {
            continue;
        }
        const std::string path = narrowPath(output.file.path);
        // A bare name such as "out.log" has an empty parent path. The current directory "." stands
        // in for it, so that there is a folder to query and to name in the warning.
        std::string folder = boost::filesystem::path(Platform::nativePath(path)).parent_path().string();
        if (folder.empty()) {
            folder = ".";
        }
        const std::string start = "The file destination " + path + " cannot be written: ";
        const FileStatus status = Platform::queryFileStatus(folder);
        std::error_code error;
        // The order matters: a missing folder and a failed look-up each have a reason of their
        // own, and the write test is reached only once the path is known to be a directory.
        if (status.type == FileStatus::NOT_FOUND) {
            warnings.push_back(start + "its folder " + folder + " does not exist.");
        } else if (status.type == FileStatus::FAILED) {
            warnings.push_back(start + "its folder " + folder + " cannot be looked at (" + status.errorText + ").");
        } else if (status.type != FileStatus::DIRECTORY) {
            warnings.push_back(start + folder + " is not a folder.");
        } else if (!Platform::canCreateFilesIn(folder, error)) {
            warnings.push_back(start + "the agent may not write to its folder " + folder + " (" + error.message() +
                               ").");
        }
    }
    return warnings;
}

}  // namespace Velto
