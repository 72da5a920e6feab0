#include "http/server/connection_manager.h"

#include <mutex>

#include "http/server/connection.h"

namespace http {
namespace server {

namespace {
std::mutex& managersMutex()
{
    static std::mutex mutex;
    return mutex;
}
}  // namespace

void connection_manager::start(const std::shared_ptr<base_connection>& c)
{
    std::lock_guard<std::mutex> lock(managersMutex());
    _connections.insert(c);
    c->start();
}

void connection_manager::stop(const std::shared_ptr<base_connection>& c)
{
    std::lock_guard<std::mutex> lock(managersMutex());
    stopUnlocked(c);
}

void connection_manager::stopUnlocked(const std::shared_ptr<base_connection>& c)
{
    _connections.erase(c);
    c->stop();
}

void connection_manager::stopAll()
{
    std::lock_guard<std::mutex> lock(managersMutex());
    std::set<std::shared_ptr<base_connection>> connections;
    connections.swap(_connections);
    for (const auto& c : connections) {
        c->stop();
    }
}

std::size_t connection_manager::size() const
{
    std::lock_guard<std::mutex> lock(managersMutex());
    return _connections.size();
}

}  // namespace server
}  // namespace http
