#pragma once
// One asynchronous HTTPS request over libcurl, reused for every exchange of its owner.
//
// The owner prepares the request (reset or clear, method and body, URL and credentials on the
// handle, the verify function) and starts it with perform(); the transfer runs on the loop of the
// `Curl::Multi` it belongs to and ends in exactly one call of the completion handler, posted to that
// loop: an empty error code on success (any HTTP status), a libcurl result code in the "curlcode"
// category, or "operation aborted" when the transfer was cancelled.
//
// TLS: only HTTPS is spoken, as HTTP/1.0 (no redirect is followed, no proxy, IPv4 only, TLS 1.2 at
// least). The
// server certificate first goes through OpenSSL's own chain check against libcurl's trust anchors
// plus the ones the owner adds (setTrustAnchors), then through the owner's verify function; with
// no verify function every certificate is refused. setPeerVerification(false) leaves the decision to
// the verify function alone (the administrator's explicit choice of no checking).
//
// Owner and thread: made with create() and held by shared pointer (pending socket waits hold weak
// references); every operation and callback runs on the owner's loop thread. A response body is
// capped (kMaxResponseBytes): a larger one ends the transfer with libcurl's write error.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "velto/remote/CurlLibrary.h"

namespace Curl {

class Multi;

class Easy : public std::enable_shared_from_this<Easy> {
public:
    using Handler = std::function<void(const boost::system::error_code&)>;
    using VerifyFunction = std::function<bool(X509_STORE_CTX*)>;

    // The largest response body taken.
    static constexpr std::size_t kMaxResponseBytes = 16u * 1024u * 1024u;

    // Throws std::bad_alloc when libcurl gives no handle, std::runtime_error when the certificate
    // check cannot be installed (a libcurl without OpenSSL): no request is ever made unchecked.
    static std::shared_ptr<Easy> create(Multi& multi);
    ~Easy();
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    CURL* handle() { return _handle; }
    // Sets one option on the handle, as curl_easy_setopt does.
    template <typename Value>
    CURLcode setOption(CURLoption option, Value value)
    {
        return _curl.easy_setopt(_handle, option, value);
    }
    // The certificate check the owner installs before each request.
    VerifyFunction verifyFunction;

    // Adds "name: value" to the request's header list.
    void addHeader(const std::string& name, const std::string& value);
    // JSON headers, the method, and the body (sent up to its first NUL character).
    void setJsonRequest(const std::string& body, const std::string& method);
    void setBody(const std::string& body);
    // A plain GET without a body.
    void setGetRequest();
    // Drops headers, body and method text; the handle keeps URL, credentials and options.
    void clearRequest();
    // cancel, then clearRequest.
    void clear();
    // clear, then a fresh copy of the handle (options kept, no connection state).
    void reset();
    // Starts the transfer; a transfer still running ends first with "operation aborted".
    void perform(Handler handler);
    // Ends a running transfer with "operation aborted"; nothing when none runs.
    void cancel();
    // True from perform() until the completion handler has run: a transfer that has finished but
    // whose handler still waits on the loop is in flight, so that nobody reuses the handle before
    // the handler has read the answer.
    bool isRunning() const;

    std::string responseBody() const { return _response; }
    // The HTTP status of the last completed transfer, as read when it ended; 0 when there was none.
    long responseCode() const { return _status; }

    // Certificates (PEM) trusted in addition to libcurl's own anchors.
    void setTrustAnchors(std::vector<std::string> pems) { _anchors = std::move(pems); }
    // Whether OpenSSL's chain check and libcurl's host check run (they do by default).
    void setPeerVerification(bool verify);

    // Called by the multi object: posts the handler with the result, once.
    void handleCompletion(const boost::system::error_code& error);

private:
    explicit Easy(Multi& multi);
    void setOptions();

    static std::size_t writeFunction(char* data, std::size_t size, std::size_t count, void* self);
    static curl_socket_t openSocket(void* multi, curlsocktype purpose, struct curl_sockaddr* address);
    static int closeSocket(void* multi, curl_socket_t socket);
    static CURLcode sslCtxFunction(CURL* handle, void* sslContext, void* self);
    static int sslAppVerifyCallback(X509_STORE_CTX* context, void* self);

    std::string _response;
    bool _responseTooLarge = false;
    std::string _body;
    std::string _method;
    Multi* _multi;
    const Library& _curl;
    CURL* _handle = nullptr;
    Handler _handler;
    long _status = 0;
    // The handler of the last transfer is posted and has not run yet.
    bool _completing = false;
    // Counts the transfers, so that a posted handler clears only its own transfer's mark.
    unsigned _transfer = 0;
    curl_slist* _headers = nullptr;
    std::vector<std::string> _anchors;
    bool _verifyPeer = true;
};

}  // namespace Curl
