/*
 * Builds the console's TLS server context, applies its connection settings and reports how they
 * went. Creating the context fixes the protocol range and throws on failure, while the later
 * settings record success or failure in a small result struct and carry on. That struct is the
 * link to the logging step, which reads the stored results and never asks OpenSSL again, so it can
 * run for many connections after a single configuration.
 */
#include "http/server/console_tls.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

#include "velto/base/Log.h"

namespace http {
namespace server {

namespace {
Velto::log::Logger lg("---");
}  // namespace

const char* const consoleCipherList =
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
    "DHE-RSA-AES256-SHA256:DHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:!CAMELLIA:!CBC:"
    "!DES-CBC3-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!MD5:!PSK:!aECDH:!EDH-DSS-DES-CBC3-SHA:!EDH-RSA-DES-CBC3-SHA:"
    "!KRB5-DES-CBC3-SHA";

std::unique_ptr<boost::asio::ssl::context> makeConsoleContext(int tls13Minimum)
{
    std::unique_ptr<boost::asio::ssl::context> context;
    try {
        context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    } catch (const boost::system::system_error& error) {
        // Keeps the original error code but replaces the message, so a caller sees "context" for a
        // failed construction as well as for a refused version below.
        throw boost::system::system_error(error.code(), "context");
    }
    SSL_CTX* native = context->native_handle();
    const int version = tls13Minimum == 1 ? TLS1_3_VERSION : TLS1_2_VERSION;
    // With tls13Minimum 0 both bounds first become TLS 1.2, and the later call raises the upper
    // one to 1.3, giving 1.2 to 1.3. With 1 both are already 1.3. On a throw the unique_ptr frees
    // the context.
    if (SSL_CTX_set_min_proto_version(native, version) != 1 || SSL_CTX_set_max_proto_version(native, version) != 1) {
        throw boost::system::system_error(
            boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()),
            "context");
    }
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
    // SSL_CTX_set_options adds bits to those already set, so compression stays off after this
    // call.
    SSL_CTX_set_options(native, SSL_OP_ALL);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    return context;
}

console_tls_settings configureConsoleContext(boost::asio::ssl::context& context, int restriction)
{
    SSL_CTX* native = context.native_handle();
    console_tls_settings settings;
    settings.restriction = restriction;
    // OpenSSL picks the Diffie-Hellman group that matches the certificate's strength; elliptic-curve
    // groups are its defaults. No prime of our own.
    settings.groupsSet = SSL_CTX_set_dh_auto(native, 1) == 1;
    if (restriction == 1) {
        settings.restrictionApplied = SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) == 1;
    } else if (restriction == 0) {
        // This list governs TLS 1.2 and below; OpenSSL keeps the TLS 1.3 suites in a separate
        // setting, filled in below for either restriction. Another value, such as 2, enters
        // neither branch and leaves restrictionApplied false.
        settings.restrictionApplied = SSL_CTX_set_cipher_list(native, consoleCipherList) == 1;
    }
    SSL_CTX_set_ciphersuites(native, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256");
    // A refused setting leaves entries in this thread's OpenSSL error queue, and a later TLS
    // operation on the thread could take them for its own failure.
    ERR_clear_error();
    return settings;
}

void logConsoleTlsSettings(const console_tls_settings& settings)
{
    if (!settings.groupsSet) {
        VELTO_LOG(lg, ERROR) << "Could not set EC DH Parameters. This is not a critical error, but will restrict "
                                "the available ciphers";
    }
    if (settings.restriction == 1) {
        if (settings.restrictionApplied) {
            VELTO_LOG(lg, INFO) << "SSL set to TLS1.3 as minimum version.";
        } else {
            VELTO_LOG(lg, ERROR) << "Failed to set TLS1.3 as minimum version.";
        }
    } else if (settings.restriction == 0) {
        // Success with the cipher list is silent, unlike the TLS 1.3 case, which logs both
        // outcomes.
        if (!settings.restrictionApplied) {
            VELTO_LOG(lg, ERROR) << "Failed to set SSL ciphers.";
        }
    } else {
        VELTO_LOG(lg, ERROR) << "Invalid TLSRestriction";
    }
}

}  // namespace server
}  // namespace http
