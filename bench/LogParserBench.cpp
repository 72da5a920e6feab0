// Parse time per record of the field parsers that run on every line of busy web and proxy logs:
// one event's JSON data filled into a fresh tree, as the JSON formats do once per event. The
// "Fallback" cases time records that do not fit and go whole (with the parser's DEBUG notice, which
// the logging core drops unless a sink asks for it). The last case shows what compiling the Apache
// expression for each record would cost.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/regex.hpp>

#include "logaudit/Event.h"
#include "logaudit/parsers/EventData.h"
#include "velto/base/Log.h"

namespace {

void parseRecord(benchmark::State& state, const char* type, const std::string& record)
{
    const LogAudit::Event event(type, "C:\\inetpub\\logs\\LogFiles\\W3SVC1\\u_ex240305.log", record,
                                Velto::EventCriticality(), "web01.example.org");
    for (auto _ : state) {
        Velto::JsonTree tree;
        LogAudit::fillEventData(LogAudit::LogRecord{event.type(), event.filePath(), event.message()}, tree);
        benchmark::DoNotOptimize(tree);
    }
    state.SetItemsProcessed(state.iterations());
}

const std::string apache =
    "www.example.com - frank [10/Oct/2000:13:55:36 -0700] \"GET /images/apache_pb.gif HTTP/1.0\" 200 2326";
const std::string apacheCombined = apache + " \"http://www.example.com/start.html\" \"Mozilla/5.0 (X11; Linux)\"";
const std::string iis =
    "2024-03-05 14:07:09 10.0.0.1 GET /default.htm id=42 80 - 192.168.1.20 "
    "Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64) http://www.example.com/start.htm 200 0 0 15";
const std::string iisSite =
    "2024-03-05 14:07:09 W3SVC1 WEB01 10.0.0.1 GET /default.htm - 80 - 192.168.1.20 HTTP/1.1 Mozilla/5.0 - "
    "200 0 0 1024 512 15";
const std::string squidNative =
    "1709647629.250    180 192.168.1.20 TCP_MISS/200 4096 GET http://www.example.com/index.html - "
    "HIER_DIRECT/93.184.216.34 text/html";
const std::string squidCommon =
    "192.168.1.20 - alice [05/Mar/2024:14:07:09 +0000] \"GET http://www.example.com/index.html HTTP/1.1\" 200 4096 "
    "TCP_MISS:HIER_DIRECT";

void BM_ApacheCommon(benchmark::State& state) { parseRecord(state, "ApacheLog", apache); }
void BM_ApacheFallback(benchmark::State& state) { parseRecord(state, "ApacheLog", apacheCombined); }
void BM_IISW3C(benchmark::State& state) { parseRecord(state, "IISWebLog", iis); }
void BM_IISSiteAndComputer(benchmark::State& state) { parseRecord(state, "IISWebLog", iisSite); }
void BM_SquidNative(benchmark::State& state) { parseRecord(state, "SquidProxyLog", squidNative); }
void BM_SquidCommon(benchmark::State& state) { parseRecord(state, "SquidProxyLog", squidCommon); }

void BM_ApachePatternCompiledPerRecord(benchmark::State& state)
{
    for (auto _ : state) {
        boost::regex pattern(
            R"re(^(?<hostname>(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]*[a-zA-Z0-9])\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\-]*[A-Za-z0-9])) (?<IdentityCheck>-) (?<user>\w*) \[(?<RequestTime>.*)\] \"(?<RequestType>(GET|POST|PUT|DELETE|PATCH)) (?<Resource>\/[^ ]*) (?<protocol>HTTPS?\/\d\.\d)\" (?<ReturnCode>\d{3}) (?<ObjectSize>\d+))re");
        benchmark::DoNotOptimize(pattern);
    }
}

BENCHMARK(BM_ApacheCommon);
BENCHMARK(BM_ApacheFallback);
BENCHMARK(BM_IISW3C);
BENCHMARK(BM_IISSiteAndComputer);
BENCHMARK(BM_SquidNative);
BENCHMARK(BM_SquidCommon);
BENCHMARK(BM_ApachePatternCompiledPerRecord);

}  // namespace

int main(int argc, char** argv)
{
    // The agent runs at INFO: parser notices are DEBUG records and cost only the level check.
    Velto::log::setLogLevel("", Velto::INFO);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
