#pragma once
// What a console connection hands its parsed request to: the site implements it.
//
// handleRequest is called on a server pool thread, concurrently for different connections, so an
// implementation must be safe for that. An exception that leaves it becomes the stock 500 reply.
#include <string>

#include "http/server/reply.h"
#include "http/server/request.h"

namespace http {
namespace server {

class request_handler {
public:
    request_handler() = default;
    request_handler(const request_handler&) = delete;
    request_handler& operator=(const request_handler&) = delete;

    // Fills the reply for the request.
    virtual void handleRequest(const request& req, reply& rep) = 0;
    // The site's own address hook, called by the site from handleRequest; nothing here.
    virtual void checkClientAddress(const request& req);
    virtual ~request_handler();

    // Asked by the server as soon as a connection is accepted, before any TLS work: false closes it at
    // once, without a reply. Called on a pool thread. Admits everybody here.
    virtual bool admitsClient(const std::string& remoteAddress);
};

}  // namespace server
}  // namespace http
