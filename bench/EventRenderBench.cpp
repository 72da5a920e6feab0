// Render time of one event line per wire format, as a destination worker pays it: each event is
// rendered once per output into a buffer the worker reuses. Events are made ahead in batches outside
// the timed region, so the JSON formats pay for building their object once per event, as they do in
// the agent.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "velto/events/Event.h"
#include "velto/events/EventText.h"
#include "velto/events/HeartBeatEvent.h"

namespace {

// Shaped like a log module event: time, file path and message in the body.
class BenchLogEvent : public Velto::Event {
public:
    BenchLogEvent() : Event("WindowsSecurity", "web01.example.org") {}

protected:
    void writeBody(std::string& out, const std::string& delimiter) const override
    {
        out += formatTime(delimiter);
        out += delimiter;
        out += path;
        out += delimiter;
        out += message;
    }
    void writeCEFExtension(std::string& out) const override
    {
        Velto::appendEscapedCEF(out, type(), true);
        out += "|Log|0|filePath=";
        Velto::appendEscapedCEF(out, path, false);
        out += " dvchost=";
        Velto::appendEscapedCEF(out, host(), false);
        out += " msg=";
        Velto::appendEscapedCEF(out, message, false);
    }
    void writeLEEFExtension(std::string& out) const override
    {
        Velto::appendLeefHeaderField(out, type());
        out += '|';
        Velto::appendLeefAttribute(out, "URL", type());
        Velto::appendLeefAttribute(out, "sev", "1");
        Velto::appendLeefAttribute(out, "resource", host());
        Velto::appendLeefAttribute(out, "filePath", path);
        out += "msg=";
        Velto::writeSingleLine(out, message);
    }
    Velto::JsonTree fillJSONData() const override
    {
        Velto::JsonTree tree;
        tree.put("Event.System.Computer", host());
        tree.put("Event.Data.FilePath", path);
        tree.put("Event.Data.Message", message);
        return tree;
    }

private:
    const std::string path = "C:\\inetpub\\logs\\LogFiles\\W3SVC1\\u_ex240305.log";
    const std::string message =
        "2024-03-05 14:07:09 10.0.0.12 GET /index.html q=1 443 - 198.51.100.7 Mozilla/5.0 - 200 0 0 31";
};

const char* const formatNames[] = {"VELTO", "SYSLOG", "SYSLOG_ALT", "CEF", "LEEF", "SYSLOG_5424", "VELTO_V2", "JSON"};

std::shared_ptr<Velto::Event> makeEvent(bool heartbeat, bool useUTC)
{
    std::shared_ptr<Velto::Event> event;
    if (heartbeat) {
        event = std::make_shared<Velto::HeartBeatEvent>("web01.example.org", "INFO", "Orvane", "5.8.0",
                                                        "Agent heartbeat - all outputs connected");
    } else {
        event = std::make_shared<BenchLogEvent>();
    }
    event->setUseUTC(useUTC);
    event->setEventSourceId(true, "b3c1e0f2-5a8d-4c1e-9f7a-2d6e8b9c0a14");
    return event;
}

// Arguments: format type, checksum (0/1), UTC (0/1), heartbeat (0/1).
void renderEvent(benchmark::State& state)
{
    Velto::EventFormat format;
    format.type = static_cast<Velto::EventFormatType>(state.range(0));
    format.checksum = state.range(1) != 0;
    format.facility = 1;
    format.product = "Orvane";
    format.version = "5.8.0";
    const bool useUTC = state.range(2) != 0;
    const bool heartbeat = state.range(3) != 0;
    state.SetLabel(std::string(formatNames[state.range(0)]) + (format.checksum ? " checksum" : "") +
                   (useUTC ? " utc" : " local") + (heartbeat ? " heartbeat" : " log"));

    constexpr std::size_t batch = 256;
    std::vector<std::shared_ptr<Velto::Event>> events;
    std::size_t next = batch;
    std::string buffer;
    buffer.reserve(1024);
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (next == batch) {
            state.PauseTiming();
            events.clear();
            for (std::size_t i = 0; i < batch; ++i) {
                events.push_back(makeEvent(heartbeat, useUTC));
            }
            next = 0;
            state.ResumeTiming();
        }
        buffer.clear();
        events[next++]->format(format, buffer);
        bytes += buffer.size();
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void formatsAndOptions(benchmark::internal::Benchmark* b)
{
    for (int type = 0; type < 8; ++type) {
        b->Args({type, 0, 0, 0});
        b->Args({type, 1, 0, 0});
        b->Args({type, 0, 1, 0});
        b->Args({type, 0, 0, 1});
    }
}

BENCHMARK(renderEvent)->Apply(formatsAndOptions);

// A further output rendering an event that was rendered before: the JSON formats reuse their cached
// object. Argument: format type.
void renderEventAgain(benchmark::State& state)
{
    Velto::EventFormat format;
    format.type = static_cast<Velto::EventFormatType>(state.range(0));
    format.product = "Orvane";
    format.version = "5.8.0";
    state.SetLabel(std::string(formatNames[state.range(0)]) + " local log, rendered before");
    const auto event = makeEvent(false, false);
    std::string buffer;
    event->format(format, buffer);
    for (auto _ : state) {
        buffer.clear();
        event->format(format, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
}

BENCHMARK(renderEventAgain)->Arg(Velto::VELTO_V2)->Arg(Velto::JSON);

}  // namespace

BENCHMARK_MAIN();
