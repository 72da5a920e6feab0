/*
 * Drives libcurl transfers from an Asio loop. A newly added handle makes libcurl ask for a timer
 * call; from then on handleTimeout() and handleSocket() pass events to socketAction(), inside
 * which libcurl may call the socket and timer callbacks to change what is waited for. After that,
 * processMessages() collects finished transfers and gives their results to the requests. _easies
 * lists the requests handed to libcurl, and _sockets owns the open sockets by descriptor. The
 * error category and the shared global set-up live here too.
 */
#include "velto/remote/CurlMulti.h"

#include <chrono>
#include <mutex>
#include <new>
#include <string>

#include <boost/asio/post.hpp>

#include "velto/remote/CurlEasy.h"

namespace Curl {

namespace {

class CurlCodeCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "curlcode"; }
    std::string message(int value) const override
    {
        // A result code comes only from a loaded libcurl.
        if (const Library* curl = Library::loaded()) {
            return curl->easy_strerror(static_cast<CURLcode>(value));
        }
        // Reached also when libcurl was loaded just under a name other than the default; code 28
        // then reads "libcurl result 28".
        return "libcurl result " + std::to_string(value);
    }
};

}  // namespace

const boost::system::error_category& curlcode_category()
{
    // Error codes compare such categories by address, so there must be a single object.
    static const CurlCodeCategory category;
    return category;
}

boost::system::error_code make_error_code(CURLcode code)
{
    return boost::system::error_code(static_cast<int>(code), curlcode_category());
}

// libcurl's process-wide set-up, alive while at least one multi object is.
class Multi::GlobalIniter {
public:
    explicit GlobalIniter(const Library& curl) : _curl(curl) { _curl.global_init(CURL_GLOBAL_NOTHING); }
    ~GlobalIniter() { _curl.global_cleanup(); }

    static std::shared_ptr<GlobalIniter> acquire(const Library& curl)
    {
        // The weak pointer does not keep the set-up alive. Two multi objects share one; when both
        // are gone it is undone, and a third starts it again.
        static std::mutex mutex;
        static std::weak_ptr<GlobalIniter> current;
        std::lock_guard<std::mutex> hold(mutex);
        auto shared = current.lock();
        if (!shared) {
            shared = std::make_shared<GlobalIniter>(curl);
            current = shared;
        }
        return shared;
    }

private:
    const Library& _curl;
};

Multi::Multi(boost::asio::io_context& io, const std::string& library)
    : _curl(Library::get(library)), _io(io), _timer(io), _initer(GlobalIniter::acquire(_curl))
{
    // _initer is a member, so global_init has run by now, and it is released after the
    // destructor's multi_cleanup.
    _multi = _curl.multi_init();
    if (_multi == nullptr) {
        throw std::bad_alloc();
    }
    _curl.multi_setopt(_multi, CURLMOPT_SOCKETFUNCTION, &Multi::curlSocketCallBack);
    _curl.multi_setopt(_multi, CURLMOPT_SOCKETDATA, this);
    _curl.multi_setopt(_multi, CURLMOPT_TIMERFUNCTION, &Multi::curlTimerCallback);
    _curl.multi_setopt(_multi, CURLMOPT_TIMERDATA, this);
}

Multi::~Multi()
{
    // Requests leave before the handle is freed. The sockets go last, because multi_cleanup may
    // still call closeSocket(), which looks them up.
    cancel();
    _curl.multi_cleanup(_multi);
    for (auto& entry : _sockets) {
        boost::system::error_code ignored;
        entry.second.socket->close(ignored);
    }
}

CURLMcode Multi::addEasy(Easy& easy)
{
    _easies.insert(&easy);
    return _curl.multi_add_handle(_multi, easy.handle());
}

void Multi::removeEasy(Easy& easy)
{
    if (_easies.erase(&easy) != 0) {
        _curl.multi_remove_handle(_multi, easy.handle());
    }
}

bool Multi::hasEasy(const Easy& easy) const
{
    return _easies.count(const_cast<Easy*>(&easy)) != 0;
}

Easy* Multi::findEasy(CURL* handle) const
{
    for (Easy* easy : _easies) {
        if (easy->handle() == handle) {
            return easy;
        }
    }
    return nullptr;
}

void Multi::cancel()
{
    _timer.cancel();
    // Each cancel() erases its request from the set, so the loop takes the first one again and
    // keeps no iterator. Handlers are posted, not called, so none can add a request meanwhile.
    while (!_easies.empty()) {
        (*_easies.begin())->cancel();
    }
}

curl_socket_t Multi::openSocket(curlsocktype purpose, const struct curl_sockaddr& address)
{
    const auto v4 = boost::asio::ip::tcp::v4();
    if (purpose != CURLSOCKTYPE_IPCXN || address.socktype != v4.type() || address.family != v4.family()) {
        return CURL_SOCKET_BAD;
    }
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(_io);
    boost::system::error_code error;
    socket->open(v4, error);
    if (error) {
        return CURL_SOCKET_BAD;
    }
    // The Asio socket stays the owner and libcurl gets the bare number, so libcurl has to close it
    // through closeSocket().
    const curl_socket_t descriptor = socket->native_handle();
    SocketState& state = _sockets[descriptor];
    state.socket = std::move(socket);
    ++state.generation;
    state.what = 0;
    state.readArmed = state.writeArmed = false;
    return descriptor;
}

void Multi::closeSocket(curl_socket_t descriptor)
{
    const auto it = _sockets.find(descriptor);
    if (it == _sockets.end()) {
        return;
    }
    // Closing cancels the waits still armed; they complete with "operation aborted" and do nothing.
    boost::system::error_code ignored;
    it->second.socket->close(ignored);
    _sockets.erase(it);
}

int Multi::curlSocketCallBack(CURL* /*handle*/, curl_socket_t socket, int what, void* self, void* /*socketp*/)
{
    auto* multi = static_cast<Multi*>(self);
    const auto it = multi->_sockets.find(socket);
    if (it == multi->_sockets.end()) {
        return 0;
    }
    SocketState& state = it->second;
    if (what == CURL_POLL_REMOVE) {
        // The socket may stay open a little longer; waits armed so far no longer count.
        state.what = 0;
        ++state.generation;
        state.readArmed = state.writeArmed = false;
        return 0;
    }
    state.what = what;
    // Arming a wait calls no libcurl function, so it may happen inside the callback.
    multi->armWaits(socket);
    return 0;
}

int Multi::curlTimerCallback(CURLM* /*multi*/, long timeoutMs, void* self)
{
    auto* multi = static_cast<Multi*>(self);
    // libcurl has one deadline at a time: the new value replaces the old, and a negative one
    // leaves the timer stopped.
    multi->_timer.cancel();
    if (timeoutMs < 0) {
        return 0;
    }
    if (timeoutMs == 0) {
        // libcurl wants to be called at once, but never from inside its own callback.
        boost::asio::post(multi->_io, [multi] { multi->handleTimeout(boost::system::error_code()); });
        return 0;
    }
    multi->_timer.expires_after(std::chrono::milliseconds(timeoutMs));
    multi->_timer.async_wait([multi](const boost::system::error_code& error) { multi->handleTimeout(error); });
    return 0;
}

void Multi::socketAction(curl_socket_t socket, int bits)
{
    // libcurl may call the socket, timer and close callbacks in here, so iterators into _sockets
    // must not be used afterwards.
    _curl.multi_socket_action(_multi, socket, bits, &_running);
    if (_running <= 0) {
        _timer.cancel();
    }
}

void Multi::armWaits(curl_socket_t descriptor)
{
    const auto it = _sockets.find(descriptor);
    if (it == _sockets.end()) {
        return;
    }
    SocketState& state = it->second;
    const unsigned generation = state.generation;
    using wait = boost::asio::ip::tcp::socket::wait_type;
    // An Asio wait fires once, and the flags keep it to one per direction. For CURL_POLL_INOUT (3)
    // with a read already waiting, just the write wait is added.
    if ((state.what & CURL_POLL_IN) != 0 && !state.readArmed) {
        state.readArmed = true;
        state.socket->async_wait(wait::wait_read, [this, descriptor, generation](const boost::system::error_code& e) {
            handleSocket(e, descriptor, generation, CURL_CSELECT_IN);
        });
    }
    if ((state.what & CURL_POLL_OUT) != 0 && !state.writeArmed) {
        state.writeArmed = true;
        state.socket->async_wait(wait::wait_write, [this, descriptor, generation](const boost::system::error_code& e) {
            handleSocket(e, descriptor, generation, CURL_CSELECT_OUT);
        });
    }
}

void Multi::handleSocket(const boost::system::error_code& error, curl_socket_t descriptor, unsigned generation,
                         int bit)
{
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    const auto it = _sockets.find(descriptor);
    // A wait armed at generation 1 that completes after CURL_POLL_REMOVE made it 2 is dropped
    // here.
    if (it == _sockets.end() || it->second.generation != generation) {
        return;
    }
    // The flag falls before libcurl is called, since its socket callback may arm the same
    // direction again at once.
    if (bit == CURL_CSELECT_IN) {
        it->second.readArmed = false;
    } else {
        it->second.writeArmed = false;
    }
    socketAction(descriptor, error ? CURL_CSELECT_ERR : bit);
    processMessages();
    // Looked up afresh: the socket may be closed by now, and then nothing is armed.
    armWaits(descriptor);
}

void Multi::handleTimeout(const boost::system::error_code& error)
{
    // A cancelled or replaced deadline arrives here as an error.
    if (error) {
        return;
    }
    socketAction(CURL_SOCKET_TIMEOUT, 0);
    processMessages();
}

void Multi::processMessages()
{
    int left = 0;
    while (CURLMsg* message = _curl.multi_info_read(_multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // Copied now, because removing the handle makes the message invalid.
        const CURLcode result = message->data.result;
        Easy* easy = findEasy(message->easy_handle);
        if (easy == nullptr) {
            continue;
        }
        // Off the list first; the completion mark set by handleCompletion() then keeps isRunning()
        // true until the posted handler's turn.
        removeEasy(*easy);
        easy->handleCompletion(result == CURLE_OK ? boost::system::error_code() : make_error_code(result));
    }
}

}  // namespace Curl
