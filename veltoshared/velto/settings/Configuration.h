#pragma once
// The lockable base of a configuration object. The object itself is the lock (lock, unlock and
// try_lock through Boost's lockable adapter, itself a basic_lockable_adapter); every thread that reads
// or changes a configuration takes it. The mutex is not recursive and is never copied. Which thread takes it, and in which
// order with other locks, is decided by the module that owns the configuration.
#include <boost/thread/lockable_adapter.hpp>
#include <boost/thread/mutex.hpp>

namespace Velto {

class Configuration : public boost::lockable_adapter<boost::mutex> {
public:
    Configuration() = default;
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    virtual ~Configuration();

    // Empties the configuration.
    virtual void clear() = 0;
};

}  // namespace Velto
