/*
 * Takes the cache directory and the file prefix from the settings and hands both to the event
 * cache, which does the pruning or saving. Both operations derive the pair the same way, so with
 * unchanged settings a prune looks where a save wrote.
 */
#include "velto/service/QueueCacheFiles.h"

#include <boost/filesystem/path.hpp>

#include "velto/agent/AgentSettings.h"
#include "velto/queues/EventCache.h"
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
    // The prune runs before any start, so the registry's queues are all the queues there are.
    eventCache.removeUnusedCaches(cacheDirectory(settings), cacheFilePrefix(settings));
}

std::vector<std::shared_ptr<Event>> QueueCacheFiles::saveQueueCaches(EventCache& eventCache, AgentSettings& settings,
                                                                     std::initializer_list<QueueGroup*> groups)
{
    // Saving must precede the clearing, which empties the groups. If it throws, no group has been
    // cleared.
    std::vector<std::shared_ptr<Event>> unsaved = eventCache.saveCaches(cacheDirectory(settings), cacheFilePrefix(settings));
    for (QueueGroup* group : groups) {
        group->clear();
    }
    return unsaved;
}

}  // namespace Velto
