#pragma once
// What the event tests share: a log-like event, fixed instants, a time-zone switch and the
// reader of a rendered JSON object.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "velto/events/Event.h"
#include "velto/events/EventText.h"

namespace OrvaneTest {

// 2024-03-05 14:07:09.250000 UTC.
inline Velto::EventTime marchFifthQuarterPast()
{
    return Velto::EventTime(std::chrono::microseconds(1709647629250000LL));
}

// 2024-03-05 03:07:09 UTC exactly: still 4 March five and a half hours west of UTC.
inline Velto::EventTime marchFifthEarly()
{
    return Velto::EventTime(std::chrono::microseconds(1709608029000000LL));
}

// Switches the process's time zone for the life of the object, and back.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) {
            _had = true;
            _old = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone()
    {
        if (_had) {
            ::setenv("TZ", _old.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    bool _had = false;
    std::string _old;
};

// The JSON object of a JSON or VELTO_V2 line, parsed by Boost.PropertyTree's reader.
inline boost::property_tree::ptree parseObject(const std::string& line)
{
    std::istringstream in(line.substr(line.find('{')));
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// POSIX zones: the sign is local time's distance *to* UTC.
constexpr const char* zoneMinus0530 = "<-0530>+05:30";
constexpr const char* zoneUtc = "UTC0";
constexpr const char* zonePlus0100 = "<+01>-01";

// A log-like event: its body is its fields joined by the delimiter, a field "{time}" standing for
// formatTime with the delimiter; CEF and LEEF pieces shaped like the log module's.
class TestLogEvent : public Velto::Event {
public:
    TestLogEvent(std::string host, std::string type, std::vector<std::string> fields, std::string message = "m",
                 std::string path = "/var/log/a.log")
        : Event(std::move(type), std::move(host)),
          _fields(std::move(fields)),
          _message(std::move(message)),
          _path(std::move(path))
    {
    }

    using Event::format;

protected:
    void writeBody(std::string& out, const std::string& delimiter) const override
    {
        bool first = true;
        for (const auto& field : _fields) {
            if (!first) {
                out += delimiter;
            }
            first = false;
            out += field == "{time}" ? formatTime(delimiter) : field;
        }
    }
    void writeCEFExtension(std::string& out) const override
    {
        Velto::appendEscapedCEF(out, type(), true);
        out += "|Log|";
        out += std::to_string(criticality().cefSeverity);
        out += "|filePath=";
        Velto::appendEscapedCEF(out, _path, false);
        out += " dvchost=";
        Velto::appendEscapedCEF(out, host(), false);
        out += " msg=";
        Velto::appendEscapedCEF(out, _message, false);
    }
    void writeLEEFExtension(std::string& out) const override
    {
        Velto::appendLeefHeaderField(out, type());
        out += '|';
        Velto::appendLeefAttribute(out, "URL", type());
        Velto::appendLeefAttribute(out, "sev", std::to_string(criticality().leefSeverity));
        Velto::appendLeefAttribute(out, "resource", host());
        Velto::appendLeefAttribute(out, "filePath", _path);
        out += "msg=";
        Velto::writeSingleLine(out, _message);
    }
    Velto::JsonTree fillJSONData() const override
    {
        Velto::JsonTree tree;
        tree.put("Event.System.Computer", host());
        tree.put("Event.Data.Message", _message);
        return tree;
    }

private:
    std::vector<std::string> _fields;
    std::string _message;
    std::string _path;
};

}  // namespace OrvaneTest
