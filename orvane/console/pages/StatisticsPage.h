#pragma once
// The console's statistics page, "/stats": for each destination the destination manager runs, named
// and ordered by its group in the configuration (Destination3 is "Destination 3"), its byte and event
// totals since its statistics started and over the last day, its status, and a chart of the bytes
// sent per 5-minute bucket that the browser draws from points the page writes into its script. Reads
// only; the destinations are held through shared pointers for the request, and their statistics lock
// themselves for each read. Runs under the site's request lock.
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/console/AgentWebSite.h"

namespace Velto {

// "{ x: <seconds>, y: <bytes>}" per bucket, comma-separated; the last (open) bucket is placed at now.
std::string dailyPlotPoints(const std::vector<double>& buckets, std::int64_t startSeconds, std::uint32_t interval,
                            std::int64_t nowSeconds);

class StatisticsPage {
public:
    StatisticsPage(AgentWebSite& site, AgentService* service);

    void statisticsPage(AgentWebSite::Request request, AgentWebSite::Reply reply, AgentWebSite::SessionPtr session);

private:
    AgentWebSite& _site;
    AgentService* _service;
};

}  // namespace Velto
