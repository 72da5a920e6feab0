/*
 * Runs the repeating tick of a destination, hands out its event allowance and passes availability
 * on to a handler. Once begin has armed the timer, each tick refills the allowance and arms the
 * next one, until a wait is cancelled.
 */
#include "velto/destinations/Destination.h"

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace Velto {

Destination::Destination(boost::asio::io_context& ioContext, DestinationTimings timings,
                         Clock clock)
    : _ioContext(ioContext), _timings(timings), _statistics(std::move(clock)), _tickTimer(ioContext)
{
}

Destination::~Destination()
{
    _availableHandler = nullptr;
    boost::system::error_code ignored;
    _tickTimer.cancel(ignored);
}

void Destination::begin()
{
    armTick();
}

void Destination::armTick()
{
    _tickTimer.expires_after(_timings.tick);
    // shared_from_this needs an owning shared pointer, so this cannot be called from the
    // constructor.
    _tickTimer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->onTick(ec); });
}

void Destination::onTick(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    _statistics.addSample(0);
    _rateBucket.refill();
    armTick();
}

void Destination::setAvailableCallback(AvailableHandler handler)
{
    _availableHandler = std::move(handler);
}

void Destination::close()
{
    _availableHandler = nullptr;
    boost::system::error_code ignored;
    _tickTimer.cancel(ignored);
}

void Destination::sendRun(const std::string&, const std::vector<std::uint32_t>&, Completion)
{
    throw std::logic_error("Destination takes one event per send");
}

std::size_t Destination::takeTokens(std::size_t wanted, bool& changed)
{
    const std::size_t taken = _rateBucket.take(wanted);
    const bool available = taken > 0;
    // Reports only a turn: with 3 tokens left and 5 wanted, 3 are taken and nothing changed; the
    // next call takes 0 and reports a change, the one after it does not.
    changed = available != _tokenAvailable;
    _tokenAvailable = available;
    return taken;
}

void Destination::postAvailable(const boost::system::error_code& ec)
{
    // Posting keeps the handler from running inside the caller. The bind holds a copy, so clearing
    // the member does not withdraw a call already posted.
    if (_availableHandler) {
        boost::asio::post(_ioContext, std::bind(_availableHandler, ec));
    }
}

}  // namespace Velto
