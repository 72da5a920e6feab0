#pragma once
// The settings store's lockable base and the lock object that proves it is held. Kept apart from
// Settings.h so that interfaces handed the lock (module configurations) need not include the store.
#include <boost/thread/lockable_adapter.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/strict_lock.hpp>

namespace Velto {

typedef boost::basic_lockable_adapter<boost::mutex> SettingsLockable;
typedef boost::strict_lock<SettingsLockable> SettingsLock;

}  // namespace Velto
