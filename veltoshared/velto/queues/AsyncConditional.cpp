/*
 * Keeps at most one handler under a mutex and passes it to the I/O context on notify, so a worker
 * must call wait again for each further wake-up.
 */
#include "velto/queues/AsyncConditional.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace Velto {

AsyncConditional::AsyncConditional(boost::asio::io_context& ioContext) : _ioContext(&ioContext) {}

void AsyncConditional::wait(Handler handler)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _pendingHandler = std::move(handler);
}

void AsyncConditional::notify()
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The swap empties the slot, so a second notify posts nothing, and the posting itself
        // happens after the lock is released.
        handler.swap(_pendingHandler);
    }
    if (handler) {
        boost::asio::post(*_ioContext, std::move(handler));
    }
}

void AsyncConditional::post(Handler handler)
{
    if (handler) {
        boost::asio::post(*_ioContext, std::move(handler));
    }
}

}  // namespace Velto
