/*
 * Keeps two bounded deques, each ordered from least to most recently written, under one mutex.
 * Writes go through entry() or firstNaming(), which take a known item out and push it again at the
 * back, so the front is the one to drop; the queries use find() and change no order. A release
 * that was dropped looks like one that was never refused.
 */
#include "velto/remote/RemoteMemory.h"

#include <algorithm>

namespace Velto {

// The caller holds _mutex, which is not recursive, and uses the reference before the deque changes
// again.
RemoteMemory::Release& RemoteMemory::entry(const std::string& release)
{
    const auto found = std::find_if(_releases.begin(), _releases.end(),
                                    [&](const Release& known) { return known.version == release; });
    // The copy comes first because erase() invalidates found; reported and retryAfter thus survive
    // the move. A known release evicts no other: only a ninth, new one drops the front of eight.
    Release kept;
    if (found != _releases.end()) {
        kept = *found;
        _releases.erase(found);
    } else {
        kept.version = release;
        if (_releases.size() >= kMaxReleases) {
            _releases.pop_front();
        }
    }
    _releases.push_back(kept);
    return _releases.back();
}

const RemoteMemory::Release* RemoteMemory::find(const std::string& release) const
{
    const auto found = std::find_if(_releases.begin(), _releases.end(),
                                    [&](const Release& known) { return known.version == release; });
    return found == _releases.end() ? nullptr : &*found;
}

void RemoteMemory::refused(const std::string& release, TimePoint retryAfter)
{
    std::lock_guard<std::mutex> hold(_mutex);
    entry(release).retryAfter = retryAfter;
}

void RemoteMemory::reported(const std::string& release)
{
    std::lock_guard<std::mutex> hold(_mutex);
    entry(release).reported = true;
}

bool RemoteMemory::wasReported(const std::string& release) const
{
    std::lock_guard<std::mutex> hold(_mutex);
    const Release* known = find(release);
    return known != nullptr && known->reported;
}

bool RemoteMemory::waitsForRetry(const std::string& release, TimePoint now) const
{
    std::lock_guard<std::mutex> hold(_mutex);
    const Release* known = find(release);
    // At exactly retryAfter the wait is over.
    return known != nullptr && now < known->retryAfter;
}

bool RemoteMemory::firstNaming(const std::string& configuration)
{
    std::lock_guard<std::mutex> hold(_mutex);
    const auto found = std::find(_named.begin(), _named.end(), configuration);
    const bool first = found == _named.end();
    if (!first) {
        _named.erase(found);
    } else if (_named.size() >= kMaxConfigurations) {
        _named.pop_front();
    }
    _named.push_back(configuration);
    return first;
}

}  // namespace Velto
