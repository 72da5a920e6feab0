/*
 * Builds the page of traffic figures, one section per running destination. statisticsPage takes
 * the list from the destination manager, sorts its own copy by configuration group, fills a
 * section template from each destination's statistics and joins the results into the page. The
 * helpers above it turn times, counts and group numbers into the text the templates need, and
 * dailyPlotPoints writes the chart's data. The chart script is placed in the site's shared frame,
 * which must happen before the frame is rendered.
 */
#include "orvane/console/pages/StatisticsPage.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <sstream>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "orvane/console/ConsoleFiles.h"
#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/destinations/Destination.h"
#include "velto/destinations/DestinationManager.h"
#include "velto/outputs/OutputConfig.h"
#include "velto/service/AgentService.h"

namespace Velto {

namespace {

log::Logger lg("---");

// Drops the fraction of a second, which the chart's x values do not use.
std::int64_t secondsOf(DestinationStatistics::Time time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The tick count is used as microseconds with no cast, so Time must keep a microsecond tick;
// another unit would shift the displayed start time.
boost::posix_time::ptime ptimeOf(DestinationStatistics::Time time)
{
    const auto micros = time.time_since_epoch().count();
    return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) + boost::posix_time::microseconds(micros);
}

// The count as an unsigned 32-bit text; a count that does not fit is logged and shown as 0.
std::string count32(std::uint64_t count)
{
    // 4294967295 is the largest count shown as it is; 4294967296 gives "0" and a log entry.
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        VELTO_LOG(lg, ERROR) << "bad numeric conversion: positive overflow (" << count << ")";
        return "0";
    }
    return std::to_string(count);
}

// The file the agent adds for heartbeats; no group of the configuration holds it.
bool isHeartbeatFile(const OutputConfig& output)
{
    return output.kind == OutputConfig::FileKind && output.number == 0;
}

// The id and the name of a destination's section: its group in the configuration, "Destination3"
// and "Destination 3" for network group 3, "FileDestination1" and "File Destination 1" for file
// group 1; the heartbeat file by that name.
std::pair<std::string, std::string> sectionIdAndName(const OutputConfig& output)
{
    // Tested before the general file case, which would otherwise name this one "FileDestination0".
    if (isHeartbeatFile(output)) {
        return {"HeartbeatFile", "Heartbeat File"};
    }
    const std::string number = std::to_string(output.number);
    if (output.kind == OutputConfig::FileKind) {
        return {"FileDestination" + number, "File Destination " + number};
    }
    return {"Destination" + number, "Destination " + number};
}

// Network groups first, then file groups, each by number, then the heartbeat file.
bool configurationOrder(const DestinationManager::RunningDestination& a, const DestinationManager::RunningDestination& b)
{
    // Compares pairs of kind and number: network group 2 is (0, 2), file group 1 is (1, 1) and the
    // heartbeat file is (2, 0), which gives that order. Numbers compare as numbers, so group 10
    // follows group 2.
    const auto rank = [](const OutputConfig& output) {
        const int kind = isHeartbeatFile(output) ? 2 : (output.kind == OutputConfig::FileKind ? 1 : 0);
        return std::make_pair(kind, output.number);
    };
    return rank(a.output) < rank(b.output);
}

}  // namespace

// With buckets 5, 7 and 2, a start of 1000, an interval of 300 and a present time of 1700, the
// points are (1000, 5), (1300, 7) and (1700, 2). The last one takes the present time instead of
// its computed 1600.
std::string dailyPlotPoints(const std::vector<double>& buckets, std::int64_t startSeconds, std::uint32_t interval,
                            std::int64_t nowSeconds)
{
    std::ostringstream points;
    // Must precede the subtraction below: the size is unsigned, so 0 - 1 would wrap to a huge
    // count and the loop would read past the vector.
    if (buckets.empty()) {
        return std::string();
    }
    const std::size_t last = buckets.size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
        if (i != 0) {
            points << ",";
        }
        points << "{ x: " << startSeconds + static_cast<std::int64_t>(interval) * static_cast<std::int64_t>(i)
               << ", y: " << buckets[i] << "}";
    }
    // With a single bucket the loop writes nothing, so a comma here would stand before the first
    // point.
    if (last != 0) {
        points << ",";
    }
    points << "{ x: " << nowSeconds << ", y: " << buckets[last] << "}";
    return points.str();
}

// Keeps both without owning them. The service is dereferenced on each request, so it must not be
// null and must outlive the page.
StatisticsPage::StatisticsPage(AgentWebSite& site, AgentService* service) : _site(site), _service(service) {}

void StatisticsPage::statisticsPage(AgentWebSite::Request, AgentWebSite::Reply reply, AgentWebSite::SessionPtr session)
{
    _site.updateCaptureStatusNotice();
    PageTemplate page(Orvane::consoleTemplate("stats.html"));
    PageTemplate script(Orvane::consoleTemplate("stats_script.html"));
    std::vector<DestinationManager::RunningDestination> destinations =
        _service->getDestinationManager().destinationsWithOutputs();
    // Sorts the local list, so the manager's own order is untouched.
    std::sort(destinations.begin(), destinations.end(), configurationOrder);
    std::string sections;
    for (const auto& [output, destination] : destinations) {
        const DestinationStatistics& statistics = destination->getStatistics();
        PageTemplate section(Orvane::consoleTemplate("stats_section.html"));
        section.set("STAT_DESTINATION_TOTAL", formatByteSize(statistics.totalBytes()), PageTemplate::ONE_SHOT);
        section.set("STAT_DESTINATION_AVERAGE", formatByteSize(statistics.averageBytes()), PageTemplate::ONE_SHOT);
        section.set("STAT_DESTINATION_DAILY_TOTAL", formatByteSize(statistics.dailyBytes()), PageTemplate::ONE_SHOT);
        section.set("STAT_DESTINATION_DAILY_AVERAGE", formatByteSize(statistics.dailyAverageBytes()),
                    PageTemplate::ONE_SHOT);
        section.set("STAT_DESTINATION_TOTAL_EVENTS", count32(statistics.totalEvents()), PageTemplate::ONE_SHOT);
        section.set("STAT_DESTINATION_DAILY_TOTAL_EVENTS", count32(statistics.dailyEvents()), PageTemplate::ONE_SHOT);
        section.set("DESTINATION_STARTED", _site.currentTimeText(ptimeOf(statistics.startTime())),
                    PageTemplate::ONE_SHOT);
        // The id and the visible name come from the same group, so the two cannot disagree within
        // a section.
        const auto [id, name] = sectionIdAndName(output);
        section.set("DESTINATION_NAME", name, PageTemplate::ONE_SHOT);
        section.set("DESTINATION_ID", id, PageTemplate::ONE_SHOT);
        section.set("DESTINATION_ENDPOINT", destination->name(), PageTemplate::ONE_SHOT);
        // Markup the destination builds itself.
        section.setMarkup("DESTINATION_STATUS", destination->statusHtml(), PageTemplate::ONE_SHOT);
        // The present time is the site's clock cut to whole seconds, the same unit as the
        // history's start, so the last point lies on the same axis as the others.
        section.setMarkup("DAILY_PLOT",
                          dailyPlotPoints(statistics.dailyByteHistory(), secondsOf(statistics.historyStartTime()),
                                          statistics.interval(),
                                          static_cast<std::int64_t>(
                                              std::chrono::system_clock::to_time_t(_site.getClock().wall()))),
                          PageTemplate::ONE_SHOT);
        sections += section.render();
    }
    // With no destinations the loop leaves the sections empty, and the page shows "none" with a
    // count of 0.
    page.setMarkup("DESTINATIONS", destinations.empty() ? std::string("none") : sections, PageTemplate::ONE_SHOT);
    page.setMarkup("DESTINATIONS_COUNT", std::to_string(destinations.size()), PageTemplate::ONE_SHOT);
    _site.pageFrame().setMarkup("SCRIPTS", script.render(), PageTemplate::ONE_SHOT);
    _site.renderFrame(page.render(), reply, session);
}

}  // namespace Velto
