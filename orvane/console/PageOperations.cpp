/*
 * Builds the small texts and fragments that the console's pages share. The free functions need no
 * site, while the AgentWebSite members add the site's settings, clock and service. Text bound for
 * markup goes through escapeHtml and text bound for a page script through scriptString; the two
 * are not interchangeable, since each escapes for a different parser.
 */
#include "orvane/console/PageOperations.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include "orvane/console/AgentWebSite.h"
#include "orvane/console/ConsoleFiles.h"
#include "velto/agent/AgentSettings.h"
#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/destinations/Destination.h"
#include "velto/destinations/DestinationManager.h"
#include "velto/destinations/DestinationStatistics.h"
#include "velto/events/Event.h"
#include "velto/service/AgentService.h"
#include "velto/settings/Settings.h"
#include "velto/settings/SettingsVocabulary.h"

#ifndef ORVANE_COMMIT_ID
// Used when the build does not define the macro; the identifier then reads -dev.
#define ORVANE_COMMIT_ID "dev"
#endif

namespace Velto {

namespace {

log::Logger lg("---");

}  // namespace

std::string formatDuration(std::uint64_t seconds)
{
    // Whole minutes, rounded down: 125 seconds give 2, and the remainder 125 - 120 makes it 2
    // minutes and 5 seconds. There is no hour unit, so 7200 reads 120 minutes.
    const std::uint64_t minutes = seconds / 60;
    if (minutes == 0) {
        return std::to_string(seconds) + " seconds";
    }
    if (seconds == minutes * 60) {
        return std::to_string(minutes) + " minutes";
    }
    return std::to_string(minutes) + " minutes and " + std::to_string(seconds - minutes * 60) + " seconds";
}

std::string utcOffsetText(std::time_t now)
{
    std::tm utc{};
    std::tm local{};
    if (gmtime_r(&now, &utc) == nullptr) {
        throw std::runtime_error("could not convert calendar time to UTC time");
    }
    if (localtime_r(&now, &local) == nullptr) {
        throw std::runtime_error("could not convert calendar time to local time");
    }
    // Both broken-down times describe the same instant, so the difference of their clock readings
    // is the zone's offset, summer time included: 18:30 local against 09:00 UTC gives 34200
    // seconds, then 570 minutes, and the text UTC+09:30.
    const boost::posix_time::time_duration offset =
        boost::posix_time::ptime_from_tm(local) - boost::posix_time::ptime_from_tm(utc);
    const long minutes = offset.total_seconds() / 60;
    // The sign is printed apart from the digits: -30 / 60 is 0 in whole numbers, so an offset of
    // -30 minutes would otherwise lose its minus.
    const long magnitude = minutes < 0 ? -minutes : minutes;
    char text[48];
    std::snprintf(text, sizeof text, "UTC%c%02ld:%02ld", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}

void makeStatusDocument(boost::property_tree::ptree& tree, bool success, const std::string& message)
{
    tree.put("status", success ? "success" : "error");
    if (!message.empty()) {
        boost::property_tree::ptree list;
        boost::property_tree::ptree item;
        item.put_value(message);
        // The empty key marks an array element for Boost's JSON writer, so the message becomes a
        // list of one string instead of a named member.
        list.push_back(std::make_pair(std::string(), item));
        tree.add_child("msg", list);
    }
}

std::string escapeHtml(const std::string& text)
{
    return xmlEscape(text);
}

std::string scriptString(const std::string& text)
{
    std::string out = "\"";
    // Read as unsigned, bytes from 0x80 up are not taken for control characters and pass
    // unchanged, which keeps UTF-8 text whole.
    for (const unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string buildIdentifier()
{
    return std::string("-") + ORVANE_COMMIT_ID;
}

// ----- the site's shared operations ------------------------------------------------------------------

std::string AgentWebSite::appendUtcOffset(const std::string& text)
{
    // Stays true when reading the setting throws SettingsException, so the page still gets its
    // text.
    bool useUtc = true;
    try {
        useUtc = settings()->lockedGetNumber(Section::Config, ConfigKey::UseUTC) != 0;
    } catch (const SettingsException& e) {
        VELTO_LOG(lg, DEBUG) << "Error getting UTC data." << e.what();
    }
    return useUtc ? text + " " + utcOffsetText(std::chrono::system_clock::to_time_t(getClock().wall())) : text;
}

std::string AgentWebSite::currentTimeText(const boost::posix_time::ptime& utc)
{
    bool useUtc = true;
    try {
        useUtc = settings()->lockedGetNumber(Section::Config, ConfigKey::UseUTC) != 0;
    } catch (const SettingsException& e) {
        VELTO_LOG(lg, DEBUG) << "Error getting UTC data." << e.what();
    }
    const boost::posix_time::ptime shown =
        useUtc ? utc : boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(utc);
    const std::tm parts = boost::posix_time::to_tm(shown);
    // Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), keep the
    // text independent of the process locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[96];
    std::snprintf(text, sizeof text, "%s, %04d-%s-%02d %02d:%02d:%02d", days[parts.tm_wday], parts.tm_year + 1900,
                  months[parts.tm_mon], parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return std::string(text) + " " +
           (useUtc ? utcOffsetText(std::chrono::system_clock::to_time_t(getClock().wall())) : std::string());
}

void AgentWebSite::initialEvtSourceIdInfo(std::int32_t& type, std::string& text)
{
    const EventSourceIdInfo info = settings()->getEventSourceIdInfo();
    type = info.type;
    if (info.type == EventSourceIdInfo::FreeText) {
        text = info.id;
    } else if (info.type == EventSourceIdInfo::RegistryPath) {
        text = info.source;
    } else {
        // Clears whatever the caller passed in, so the other types leave no old value behind.
        text.clear();
    }
}

std::string AgentWebSite::destinationsAndHeartbeats()
{
    PageTemplate summary(Orvane::consoleTemplate("destinations_summary.html"));
    std::string rows;
    for (const auto& destination : service()->getDestinationManager().destinations()) {
        const DestinationStatistics& statistics = destination->getStatistics();
        // The name and the byte rate are escaped here because the rows go in through setMarkup;
        // statusHtml is inserted as it is, so it has to return finished markup.
        rows += "<tr><td>" + escapeHtml(destination->name()) + "</td><td>" + destination->statusHtml() + "</td><td>" +
                escapeHtml(formatByteSize(statistics.byteRate())) + ", " + std::to_string(statistics.eventRate()) +
                "EPS</td></tr>";
    }
    summary.setMarkup("DESTINATIONS", rows.empty() ? "<td colspan='3'>No destinations are defined.</td>" : rows,
                      PageTemplate::ONE_SHOT);
    std::string heartbeat;
    // Tested before the last heartbeat, so once heartbeats are switched off the time of an earlier
    // one is no longer shown.
    if (settings()->lockedGetNumber(Section::Config, ConfigKey::HeartBeat) == 0) {
        heartbeat = "Heartbeats are disabled";
    } else if (const auto last = service()->getLastHeartBeat()) {
        heartbeat = last->formatTime(" ");
    } else {
        heartbeat = "No heartbeat has been sent as yet";
    }
    summary.set("HEARTBEAT", heartbeat, PageTemplate::ONE_SHOT);
    return summary.render();
}

}  // namespace Velto
