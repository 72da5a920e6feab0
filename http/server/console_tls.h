#pragma once
// The web console's TLS context: how it is made, and the settings every TLS connection of the console
// starts with.
//
// The context is one TLS server context, owned by the web-server thread and shared by every TLS
// connection of its server. The settings are applied once, by the server before its first accept,
// never while handshakes of other connections may read the context; each new TLS connection only
// logs what they came to. Diffie-Hellman and elliptic-curve groups are OpenSSL's automatic choice.
#include <memory>

namespace boost {
namespace asio {
namespace ssl {
class context;
}  // namespace ssl
}  // namespace asio
}  // namespace boost

namespace http {
namespace server {

// TLS 1.2 and 1.3 with compression off and the library's interoperability work-arounds, or TLS 1.3
// only when tls13Minimum is 1. Throws boost::system::system_error naming "context" on failure.
std::unique_ptr<boost::asio::ssl::context> makeConsoleContext(int tls13Minimum);

// What applying the connection settings came to.
struct console_tls_settings {
    // The TLS restriction: 0 the console's cipher list, 1 TLS 1.3 as the lowest version.
    int restriction = 0;
    // The automatic key-exchange groups could be set.
    bool groupsSet = false;
    // The restriction's setting was accepted by the library (false for an invalid restriction).
    bool restrictionApplied = false;
};

// Applies the settings every TLS connection starts with: the automatic key-exchange groups, then by
// the restriction the lowest version TLS 1.3 (1) or the cipher list (0), then the TLS 1.3 suites.
console_tls_settings configureConsoleContext(boost::asio::ssl::context& context, int restriction);

// Writes the log lines a new TLS connection writes for those settings (channel "---").
void logConsoleTlsSettings(const console_tls_settings& settings);

// The console's TLS 1.2 cipher list.
extern const char* const consoleCipherList;

}  // namespace server
}  // namespace http
