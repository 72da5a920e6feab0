#include "http/server/connection_manager.h"

#include <cstdlib>
#include <iterator>
#include <mutex>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/post.hpp>

#include "http/server/connection.h"

namespace http {
namespace server {

namespace {
std::mutex& managersMutex()
{
    static std::mutex mutex;
    return mutex;
}

// What unfinished requests must have let go of before a trim of the heap is worth its time; everyday
// requests of a few kilobytes reach it only after thousands of them.
constexpr std::size_t trimAfterReleasing = 8 * 1024 * 1024;
// Roughly what a connection's TLS session and buffers take besides its request.
constexpr std::size_t connectionCost = 64 * 1024;
}  // namespace

connection_manager::connection_manager(std::size_t maxHeldBytes) : _maxHeldBytes(maxHeldBytes) {}

void connection_manager::start(const std::shared_ptr<base_connection>& c)
{
    std::lock_guard<std::mutex> lock(managersMutex());
    if (_connections.insert(c).second) {
        c->_startOrder = ++_started;
    }
    c->start();
}

void connection_manager::stop(const std::shared_ptr<base_connection>& c)
{
    bool trim = false;
    {
        std::lock_guard<std::mutex> lock(managersMutex());
        stopUnlocked(c);
        trim = trimDueUnlocked();
    }
    if (trim) {
        trimAfter(c);
    }
}

bool connection_manager::trimDueUnlocked()
{
    if (_releasedSinceTrim >= trimAfterReleasing && _heldBytes <= _releasedSinceTrim / 4) {
        _releasedSinceTrim = 0;
        return true;
    }
    return false;
}

void connection_manager::trimAfter(const std::shared_ptr<base_connection>& c)
{
    boost::asio::post(c->_strand, [] {
#if defined(__GLIBC__)
        // Each pool thread allocates from a heap of its own, and a heap keeps what a burst of large
        // requests freed in its middle: without this the process stays at its peak after an attack.
        malloc_trim(0);
#endif
    });
}

void connection_manager::stopUnlocked(const std::shared_ptr<base_connection>& c)
{
    releaseUnlocked(*c);
    if (_connections.erase(c) != 0) {
        // Its TLS session and buffers go with it.
        _releasedSinceTrim += connectionCost;
    }
    c->stop();
}

void connection_manager::releaseUnlocked(base_connection& c)
{
    if (c._held != 0) {
        _heldBytes -= c._held;
        _releasedSinceTrim += c._held;
        c._held = 0;
        _holders.erase(c._startOrder);
    }
}

bool connection_manager::hold(const std::shared_ptr<base_connection>& c, std::size_t bytes)
{
    std::vector<std::shared_ptr<base_connection>> closing;
    bool keep = true;
    bool trim = false;
    {
        std::lock_guard<std::mutex> lock(managersMutex());
        if (_connections.count(c) == 0) {
            // Stopped already (or never started): it holds nothing here.
            return bytes == 0;
        }
        if (bytes == 0) {
            releaseUnlocked(*c);
        } else {
            if (bytes < c->_held) {
                _releasedSinceTrim += c->_held - bytes;
            }
            _heldBytes = _heldBytes - c->_held + bytes;
            c->_held = bytes;
            _holders[c->_startOrder] = c;
        }
        while (_heldBytes > _maxHeldBytes && !_holders.empty()) {
            const auto newest = std::prev(_holders.end());
            std::shared_ptr<base_connection> victim = newest->second;
            releaseUnlocked(*victim);
            if (victim == c) {
                keep = false;
            } else {
                closing.push_back(std::move(victim));
            }
        }
        trim = trimDueUnlocked();
    }
    if (trim) {
        trimAfter(c);
    }
    // Another connection's socket is touched only from its own strand.
    for (auto& victim : closing) {
        boost::asio::post(victim->_strand, [this, victim] { stop(victim); });
    }
    return keep;
}

void connection_manager::stopAll()
{
    std::lock_guard<std::mutex> lock(managersMutex());
    std::set<std::shared_ptr<base_connection>> connections;
    connections.swap(_connections);
    for (const auto& c : connections) {
        releaseUnlocked(*c);
        c->stop();
    }
}

std::size_t connection_manager::size() const
{
    std::lock_guard<std::mutex> lock(managersMutex());
    return _connections.size();
}

std::size_t connection_manager::heldBytes() const
{
    std::lock_guard<std::mutex> lock(managersMutex());
    return _heldBytes;
}

}  // namespace server
}  // namespace http
