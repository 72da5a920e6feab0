#pragma once
// The one-shot wake-up of a queue's worker.
//
// The destination worker, finding its queue empty, leaves its continuation here (through
// Queue::waitAsync); the next push posts it to the destination manager's I/O context and forgets it.
// The continuation therefore always runs on the destination manager's thread, never inside the
// producer that woke it. Created by the worker when it starts and shared with its queue.
#include <functional>
#include <mutex>

namespace boost {
namespace asio {
class io_context;
}  // namespace asio
}  // namespace boost

namespace Velto {

class AsyncConditional {
public:
    using Handler = std::function<void()>;

    explicit AsyncConditional(boost::asio::io_context& ioContext);
    AsyncConditional(const AsyncConditional&) = delete;
    AsyncConditional& operator=(const AsyncConditional&) = delete;

    // The handler waits for the next notify; a handler still pending is dropped without being run.
    void wait(Handler handler);
    // Posts the pending handler, when there is one, and forgets it; it never runs inside notify.
    void notify();
    // Posts the handler at once (the queue already holds nodes, so there is nothing to wait for).
    void post(Handler handler);

private:
    std::mutex _mutex;
    Handler _pendingHandler;
    boost::asio::io_context* _ioContext;
};

}  // namespace Velto
