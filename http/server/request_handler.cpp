/*
 * Holds the base class's do-nothing defaults, so that an implementation must override only
 * handleRequest.
 */
#include "http/server/request_handler.h"

namespace http {
namespace server {

void request_handler::checkClientAddress(const request&)
{
}

request_handler::~request_handler() = default;

bool request_handler::admitsClient(const std::string&)
{
    return true;
}

}  // namespace server
}  // namespace http
