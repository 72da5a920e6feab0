#include "velto/service/QueueCacheFiles.h"

#include <mutex>
#include <set>
#include <shared_mutex>

#include <boost/filesystem/path.hpp>

#include "velto/agent/AgentSettings.h"
#include "velto/queues/EventCache.h"
#include "velto/queues/Queue.h"
#include "velto/queues/QueueGroup.h"

namespace Velto {

namespace {

boost::filesystem::path cacheDirectory(AgentSettings& settings)
{
    return boost::filesystem::path(settings.lockedGetString("Config", "CachePath"));
}

}  // namespace

std::string QueueCacheFiles::cacheFilePrefix(AgentSettings& settings)
{
    return settings.getProductName() + "_";
}

void QueueCacheFiles::pruneCacheFiles(EventCache& eventCache, AgentSettings& settings)
{
    const boost::filesystem::path directory = cacheDirectory(settings);
    const std::string prefix = cacheFilePrefix(settings);
    // The prune runs before any start, so no queue comes or goes between the snapshot and the removal.
    std::set<boost::filesystem::path> inUse;
    for (const auto& entry : eventCache.queues()) {
        inUse.insert(entry.second.queue->cacheFilePath(directory, prefix));
    }
    std::unique_lock<std::shared_mutex> lock(eventCache.lock());
    eventCache.removeStaleCachesLocked(directory, prefix, inUse);
}

void QueueCacheFiles::saveQueueCaches(EventCache& eventCache, AgentSettings& settings,
                                      std::initializer_list<QueueGroup*> groups)
{
    eventCache.saveCaches(cacheDirectory(settings), cacheFilePrefix(settings));
    for (QueueGroup* group : groups) {
        group->clear();
    }
}

}  // namespace Velto
