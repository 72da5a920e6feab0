#pragma once
// An event sink of the test's own in place of the service's queues, for a log module's driver.
// Any thread may call it (the driver's thread offers, the test's thread reads and waits).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logaudit/Event.h"
#include "velto/queues/Queue.h"
#include "velto/service/EventSink.h"

namespace OrvaneTest {

// The service's module sink as the test sees it: it keeps the record texts of the events it takes and
// answers what the test sets (true unless told otherwise).
class FakeEventSink : public Velto::EventSink {
public:
    // The name under which a refused offer records the queue that took the event before.
    static constexpr const char* takenBeforeRefusal = "queue that took the event";
    using Texts = std::vector<std::string>;

    using Velto::EventSink::offer;
    Velto::PushResult offer(const std::shared_ptr<Velto::Event>& event, Velto::EventOffer& offer) override
    {
        std::function<Velto::PushResult(const std::string&)> answer;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            answer = _answer;
            ++_offers;
            if (offer.network.taken.count(takenBeforeRefusal) != 0) {
                _retriesWithTheirOffer += event == _refused ? 1 : 0;
            }
            _changed.notify_all();
        }
        auto logEvent = std::dynamic_pointer_cast<LogAudit::Event>(event);
        const std::string text = logEvent ? logEvent->message() : "?";
        const Velto::PushResult taken = answer ? answer(text) : Velto::PushResult::Taken;
        std::lock_guard<std::mutex> lock(_mutex);
        if (taken == Velto::PushResult::Refused) {
            // As the service does when one queue took the event and another refused it.
            offer.network.taken.insert(takenBeforeRefusal);
            offer.network.refused.clear();
            if (_fullQueue) {
                offer.network.refused.push_back(_fullQueue);
            }
            _refused = event;
        }
        if (taken != Velto::PushResult::Refused) {
            _events.push_back(event);
            if (_holding) {
                _held.push_back(event);
            }
            _texts.push_back(text);
            if (logEvent) {
                _paths.push_back(logEvent->filePath());
                _types.push_back(logEvent->type());
            }
        }
        _changed.notify_all();
        return taken;
    }

    void setRoomListener(RoomListener listener) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _roomListener = std::move(listener);
    }
    bool hasRoomListener()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return static_cast<bool>(_roomListener);
    }
    // As a queue does once half of it is free again.
    void room()
    {
        RoomListener listener;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            listener = _roomListener;
        }
        if (listener) {
            listener();
        }
    }

    void answer(std::function<Velto::PushResult(const std::string&)> answer)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _answer = std::move(answer);
    }

    // Waits until count texts were taken in all; returns those taken since the last call.
    Texts waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(30), [&] { return _texts.size() >= _seen + count; });
        Texts fresh(_texts.begin() + static_cast<std::ptrdiff_t>(_seen), _texts.end());
        _seen = _texts.size();
        return fresh;
    }
    // Waits until total texts were taken in all; returns them all.
    Texts all(std::size_t total)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(30), [&] { return _texts.size() >= total; });
        _seen = _texts.size();
        return _texts;
    }
    std::vector<std::string> paths()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _paths;
    }
    std::vector<std::string> types()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _types;
    }
    // Waits until the sink was offered count events in all.
    void waitForOffers(int count)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(30), [&] { return _offers >= count; });
    }
    int offers()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _offers;
    }
    // The queue a refusal names as full, as the service's group push does.
    void fullQueue(std::shared_ptr<Velto::Queue> queue)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _fullQueue = std::move(queue);
    }
    // While holding, the sink keeps every event it takes, as a queue does until its send.
    void hold(bool holding)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _holding = holding;
        if (!holding) {
            _held.clear();
        }
    }
    std::vector<std::weak_ptr<Velto::Event>> events()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }
    // Offers of an event refused before that came back as the same event with its offer's state.
    int retriesWithTheirOffer()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _retriesWithTheirOffer;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::function<Velto::PushResult(const std::string&)> _answer;
    RoomListener _roomListener;
    Texts _texts;
    std::vector<std::string> _paths;
    std::vector<std::string> _types;
    std::size_t _seen = 0;
    int _offers = 0;
    int _retriesWithTheirOffer = 0;
    std::shared_ptr<Velto::Event> _refused;
    std::shared_ptr<Velto::Queue> _fullQueue;
    bool _holding = false;
    std::vector<std::shared_ptr<Velto::Event>> _held;
    std::vector<std::weak_ptr<Velto::Event>> _events;
};

}  // namespace OrvaneTest
