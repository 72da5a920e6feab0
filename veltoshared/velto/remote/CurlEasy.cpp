/*
 * Wraps one libcurl handle as a reusable HTTPS request. The constructor sets the fixed options,
 * the setters add headers, method and body, and perform() hands the handle to the Multi, whose
 * loop drives it. Meanwhile libcurl calls the static functions to collect the answer, open and
 * close sockets and check the certificate. Both cancel() and the Multi end a transfer through
 * handleCompletion(), which posts the stored handler. Headers and body belong to this object and
 * must stay unchanged until the transfer has left the Multi.
 */
#include "velto/remote/CurlEasy.h"

#include <new>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "velto/remote/CurlMulti.h"

namespace Curl {

std::shared_ptr<Easy> Easy::create(Multi& multi)
{
    return std::shared_ptr<Easy>(new Easy(multi));
}

Easy::Easy(Multi& multi) : _multi(&multi), _curl(multi.curl())
{
    _handle = _curl.easy_init();
    if (_handle == nullptr) {
        throw std::bad_alloc();
    }
    // A constructor that throws runs no destructor, so a failure in setOptions() has to free the
    // handle here.
    try {
        setOptions();
    } catch (...) {
        _curl.easy_cleanup(_handle);
        throw;
    }
}

Easy::~Easy()
{
    clear();
    _curl.easy_cleanup(_handle);
    if (_headers != nullptr) {
        _curl.slist_free_all(_headers);
    }
}

void Easy::setOptions()
{
    _curl.easy_setopt(_handle, CURLOPT_WRITEFUNCTION, &Easy::writeFunction);
    _curl.easy_setopt(_handle, CURLOPT_WRITEDATA, this);
    _curl.easy_setopt(_handle, CURLOPT_PRIVATE, this);
    _curl.easy_setopt(_handle, CURLOPT_OPENSOCKETFUNCTION, &Easy::openSocket);
    // Sockets get the Multi as their callback data, not this request, because the Multi keeps them
    // by descriptor.
    _curl.easy_setopt(_handle, CURLOPT_OPENSOCKETDATA, _multi);
    _curl.easy_setopt(_handle, CURLOPT_CLOSESOCKETFUNCTION, &Easy::closeSocket);
    _curl.easy_setopt(_handle, CURLOPT_CLOSESOCKETDATA, _multi);
    _curl.easy_setopt(_handle, CURLOPT_NOSIGNAL, 1L);
    _curl.easy_setopt(_handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    _curl.easy_setopt(_handle, CURLOPT_HEADER, 0L);
    _curl.easy_setopt(_handle, CURLOPT_PROTOCOLS_STR, "https");
    _curl.easy_setopt(_handle, CURLOPT_FOLLOWLOCATION, 0L);
    _curl.easy_setopt(_handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The manager is spoken to in HTTP/1.0: one request, one answer, one connection.
    _curl.easy_setopt(_handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    // A connection lives for one request: no socket outlives the request that opened it.
    _curl.easy_setopt(_handle, CURLOPT_FORBID_REUSE, 1L);
    _curl.easy_setopt(_handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    _curl.easy_setopt(_handle, CURLOPT_PROXY, "");
    // The trust anchors are read for each request: no store of them outlives it.
    _curl.easy_setopt(_handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    setPeerVerification(_verifyPeer);
    // The certificate check is installed through this callback; a libcurl that cannot call it would
    // make every request without the check, so the request object is not made at all.
    if (_curl.easy_setopt(_handle, CURLOPT_SSL_CTX_FUNCTION, &Easy::sslCtxFunction) != CURLE_OK ||
        _curl.easy_setopt(_handle, CURLOPT_SSL_CTX_DATA, this) != CURLE_OK) {
        throw std::runtime_error("libcurl cannot install the certificate check (no OpenSSL support)");
    }
}

void Easy::setPeerVerification(bool verify)
{
    // sslAppVerifyCallback() reads the member while libcurl reads the options, so they change
    // together. The 2 makes libcurl compare the host name with the certificate.
    _verifyPeer = verify;
    _curl.easy_setopt(_handle, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    _curl.easy_setopt(_handle, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
}

void Easy::addHeader(const std::string& name, const std::string& value)
{
    const std::string line = name + ": " + value;
    // On failure slist_append leaves the old list as it was, so _headers is replaced after the
    // check and can still be freed.
    curl_slist* list = _curl.slist_append(_headers, line.c_str());
    if (list == nullptr) {
        throw std::bad_alloc();
    }
    _headers = list;
    _curl.easy_setopt(_handle, CURLOPT_HTTPHEADER, _headers);
}

void Easy::setJsonRequest(const std::string& body, const std::string& method)
{
    addHeader("Accept", "application/json");
    addHeader("Content-Type", "application/json");
    addHeader("charsets", "utf-8");
    _method = method;
    _curl.easy_setopt(_handle, CURLOPT_CUSTOMREQUEST, _method.c_str());
    setBody(body);
}

void Easy::setBody(const std::string& body)
{
    // libcurl keeps the pointer given for POSTFIELDS and copies nothing, so the text must live in
    // _body for the whole transfer.
    _body = body;
    _curl.easy_setopt(_handle, CURLOPT_POSTFIELDS, _body.c_str());
}

void Easy::setGetRequest()
{
    _curl.easy_setopt(_handle, CURLOPT_CUSTOMREQUEST, nullptr);
    _curl.easy_setopt(_handle, CURLOPT_HTTPGET, 1L);
}

void Easy::clearRequest()
{
    // The handle lets go of the list before it is freed, or it would keep a dangling pointer.
    if (_headers != nullptr) {
        _curl.easy_setopt(_handle, CURLOPT_POSTFIELDS, nullptr);
        _curl.easy_setopt(_handle, CURLOPT_HTTPHEADER, nullptr);
        _curl.slist_free_all(_headers);
        _headers = nullptr;
    }
    // Each request names its own method: none is carried over from the one before.
    _curl.easy_setopt(_handle, CURLOPT_CUSTOMREQUEST, nullptr);
    _curl.easy_setopt(_handle, CURLOPT_HTTPGET, 1L);
    _curl.easy_setopt(_handle, CURLOPT_HEADER, 0L);
    _body.clear();
    _method.clear();
}

void Easy::clear()
{
    cancel();
    clearRequest();
}

void Easy::reset()
{
    clear();
    // The copy is made before the old handle goes: when it fails, the object still owns a usable
    // handle.
    CURL* copy = _curl.easy_duphandle(_handle);
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    _curl.easy_cleanup(_handle);
    _handle = copy;
    // The copy points at this object already; the private pointer is set again for clarity.
    _curl.easy_setopt(_handle, CURLOPT_PRIVATE, this);
}

void Easy::perform(Handler handler)
{
    cancel();
    _response.clear();
    _responseTooLarge = false;
    _status = 0;
    _completing = false;
    // An earlier handler may still wait on the loop. Starting again while transfer 1 runs posts
    // its handler with number 1, then _transfer becomes 2; when that handler runs, 1 differs from
    // 2 and the new transfer's mark stays untouched.
    ++_transfer;
    _handler = std::move(handler);
    const CURLMcode added = _multi->addEasy(*this);
    if (added != CURLM_OK) {
        // addEasy() lists the request even when libcurl refuses the handle, so it is taken off
        // again; the caller learns of the failure through the handler, like other results.
        _multi->removeEasy(*this);
        handleCompletion(make_error_code(CURLE_FAILED_INIT));
    }
}

void Easy::cancel()
{
    if (_multi->hasEasy(*this)) {
        handleCompletion(boost::asio::error::operation_aborted);
        _multi->removeEasy(*this);
    }
}

bool Easy::isRunning() const
{
    return _completing || _multi->hasEasy(*this);
}

void Easy::handleCompletion(const boost::system::error_code& error)
{
    // An empty handler means the result was already posted or no handler was given, so a second
    // call does nothing.
    if (!_handler) {
        return;
    }
    // The status is read now, while the handle is still the transfer's own.
    long code = 0;
    _curl.easy_getinfo(_handle, CURLINFO_RESPONSE_CODE, &code);
    _status = code;
    _completing = true;
    // The lambda owns the handler and holds the request weakly: the handler runs even if the
    // request is gone by then. The mark falls before the handler is called, so the handler can
    // start the next transfer.
    boost::asio::post(_multi->io(), [self = weak_from_this(), transfer = _transfer, handler = std::move(_handler),
                                     error] {
        if (const auto easy = self.lock(); easy && easy->_transfer == transfer) {
            easy->_completing = false;
        }
        handler(error);
    });
    _handler = nullptr;
}

std::size_t Easy::writeFunction(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* easy = static_cast<Easy*>(self);
    const std::size_t bytes = size * count;
    if (bytes == 0) {
        return 0;
    }
    // A body may fill the cap exactly: with 16777000 bytes held, 216 more are taken and 217 are
    // refused. Returning fewer bytes than offered makes libcurl end the transfer.
    if (easy->_response.size() + bytes > kMaxResponseBytes) {
        easy->_responseTooLarge = true;
        return 0;
    }
    easy->_response.append(data, bytes);
    return bytes;
}

curl_socket_t Easy::openSocket(void* multi, curlsocktype purpose, struct curl_sockaddr* address)
{
    if (address == nullptr) {
        return CURL_SOCKET_BAD;
    }
    return static_cast<Multi*>(multi)->openSocket(purpose, *address);
}

int Easy::closeSocket(void* multi, curl_socket_t socket)
{
    static_cast<Multi*>(multi)->closeSocket(socket);
    return 0;
}

CURLcode Easy::sslCtxFunction(CURL* /*handle*/, void* sslContext, void* self)
{
    auto* easy = static_cast<Easy*>(self);
    auto* context = static_cast<SSL_CTX*>(sslContext);
    if (X509_STORE* store = SSL_CTX_get_cert_store(context)) {
        // Each string yields at most one certificate, the first in it; text that does not parse is
        // skipped and the others still count.
        for (const std::string& pem : easy->_anchors) {
            BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
            if (bio == nullptr) {
                continue;
            }
            if (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                X509_STORE_add_cert(store, certificate);
                X509_free(certificate);
            }
            BIO_free(bio);
        }
    }
    // This replaces OpenSSL's whole chain check, which is why the callback has to call
    // X509_verify_cert itself.
    SSL_CTX_set_cert_verify_callback(context, &Easy::sslAppVerifyCallback, easy);
    return CURLE_OK;
}

int Easy::sslAppVerifyCallback(X509_STORE_CTX* context, void* self)
{
    auto* easy = static_cast<Easy*>(self);
    if (X509_STORE_CTX_get0_cert(context) == nullptr) {
        return 0;
    }
    // OpenSSL's own chain check stays in force; the owner's check comes on top of it.
    if (easy->_verifyPeer && X509_verify_cert(context) != 1) {
        return 0;
    }
    if (!easy->verifyFunction) {
        return 0;
    }
    try {
        return easy->verifyFunction(context) ? 1 : 0;
    } catch (...) {
        // A C++ exception must not travel through the C code of OpenSSL and libcurl, so a check
        // that throws gives the same 0 as one that says no.
        return 0;
    }
}

}  // namespace Curl
