#pragma once
// libcurl's multi-socket interface on a Boost.Asio I/O loop.
//
// `Curl::Multi` owns one libcurl multi handle and runs every transfer of the `Curl::Easy` requests
// added to it on one io_context: libcurl says through its socket callback which readiness it waits for
// on each socket and through its timer callback when it wants to be called back; the multi object arms
// Asio waits and one timer for that, and each completion hands the event back to libcurl
// (curl_multi_socket_action) and collects the finished transfers.
//
//   libcurl ──socket callback──► interest per descriptor ──► async_wait(read/write) ──┐
//   libcurl ──timer callback──► timer (-1 cancels it, 0 posts the time-out at once)    │
//                                      │                                              │
//                                      └──────────► socket_action ◄───────────────────┘
//                                                        │
//                                           finished transfers ─► Easy::handleCompletion (posted)
//
// libcurl is loaded when the first multi object is made (Curl::Library); every call goes through
// its table. libcurl is never called from inside one of its own callbacks: the callbacks only record interest,
// arm waits and post. Owner and thread: the remote-management thread owns it and runs its loop; every
// operation runs on that thread. No member is locked.
#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "velto/remote/CurlLibrary.h"

namespace Curl {

class Easy;

// The error category "curlcode": libcurl's result codes, with libcurl's own texts.
const boost::system::error_category& curlcode_category();
boost::system::error_code make_error_code(CURLcode code);

class Multi {
public:
    // Loads the library of that name when it is not loaded yet. Throws LoadError when it
    // cannot be loaded (LoadError), std::bad_alloc when libcurl gives no multi handle.
    explicit Multi(boost::asio::io_context& io, const std::string& library = kLibraryName);
    // Cancels every transfer (each handler gets "operation aborted"), then frees the handle.
    ~Multi();
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    boost::asio::io_context& io() { return _io; }
    // The functions of the loaded libcurl.
    const Library& curl() const { return _curl; }

    // Adds the request's handle; the transfer starts on the loop.
    CURLMcode addEasy(Easy& easy);
    // Removes the request's handle when it was added; nothing otherwise.
    void removeEasy(Easy& easy);
    bool hasEasy(const Easy& easy) const;
    Easy* findEasy(CURL* handle) const;
    // Cancels the time-out timer and every transfer.
    void cancel();

    // The sockets of every request live here, by descriptor, so that libcurl can close a socket
    // through the multi object whichever request opened it.
    curl_socket_t openSocket(curlsocktype purpose, const struct curl_sockaddr& address);
    void closeSocket(curl_socket_t socket);

private:
    class GlobalIniter;
    // What libcurl waits for on one socket, and which waits are armed for it.
    struct SocketState {
        std::shared_ptr<boost::asio::ip::tcp::socket> socket;
        // Increased whenever libcurl stops watching it, so that waits armed before are ignored.
        unsigned generation = 0;
        int what = 0;
        bool readArmed = false;
        bool writeArmed = false;
    };

    static int curlSocketCallBack(CURL* handle, curl_socket_t socket, int what, void* self, void* socketp);
    static int curlTimerCallback(CURLM* multi, long timeoutMs, void* self);

    void socketAction(curl_socket_t socket, int bits);
    void processMessages();
    void armWaits(curl_socket_t socket);
    void handleSocket(const boost::system::error_code& error, curl_socket_t socket, unsigned generation, int bit);
    void handleTimeout(const boost::system::error_code& error);

    const Library& _curl;
    CURLM* _multi = nullptr;
    boost::asio::io_context& _io;
    boost::asio::steady_timer _timer;
    std::set<Easy*> _easies;
    std::map<curl_socket_t, SocketState> _sockets;
    int _running = 0;
    std::shared_ptr<GlobalIniter> _initer;
};

}  // namespace Curl
