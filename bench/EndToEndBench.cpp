// The agent measured as its users run it, against rsyslog and against the ceiling of a raw copy.
//
// Throughput mode: a file of realistic ~180-byte lines goes into one TCP sink that counts lines,
//   1. by a raw copy of the file into the sink (a child process: read and write),
//   2. by rsyslog (imfile to omfwd, RFC 5424 over TCP, a configuration of its own),
//   3. by the agent (`orvane -c`, a log source on the file's directory, a SYSLOG_5424 TCP output).
// Each run is one child process; its CPU seconds and peak RSS come from wait4, its steady RSS from
// samples of /proc/<pid>/status while lines arrive. Lines per second count from the first line at
// the sink to the last, so start-up (and the agent's five-second directory scan) is left out; the
// wall time from the start is printed as well.
//
// Backlog mode: the agent's queue is made as large as the settings allow (CacheSizeM 1024, 65,536
// events; --cache-mib chooses another size, in either mode) and the file as long as the queue; the sink
// accepts the connection but reads nothing until the agent has read the file and its memory is
// steady; then it reads. Printed: the memory the queued events take per event and the drain rate.
//
// The agent reads only what is added after its source is set up, so its file is linked into the
// watched directory once a probe line written there has arrived at the sink.
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/LoopbackCollectors.h"

extern char** environ;

namespace {


struct Options {
    std::size_t lines = 0;  // 1,000,000, or in backlog mode the largest queue the settings allow
    bool backlog = false;
    bool rsyslog = true;
    bool raw = true;
    bool agent = true;
    unsigned cacheMiB = 0;  // the agent's queue size (CacheSizeM); 0 keeps the product's setting
    std::string orvane;
    std::string workDir;
    bool keep = false;
};

[[noreturn]] void fail(const std::string& what)
{
    std::cerr << "end_to_end_bench: " << what << std::endl;
    std::exit(2);
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        fail("cannot write " + path);
    }
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// ----- the data -----------------------------------------------------------------------------------

// Lines as a busy web service writes them: time, level, service, request, status, sizes, timing,
// client and a trace id; about 180 bytes each, varying in length and content.
std::size_t writeDataFile(const std::string& path, std::size_t count)
{
    static const char* const levels[] = {"INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"};
    static const char* const services[] = {"checkout", "catalog", "auth", "search", "billing", "gateway"};
    static const char* const methods[] = {"GET", "GET", "POST", "PUT", "DELETE"};
    static const char* const paths[] = {"/api/v2/orders", "/api/v2/cart/items", "/login", "/api/v1/search",
                                        "/api/v2/invoices/pending", "/static/app.js"};
    static const char* const agents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "curl/7.88.1", "okhttp/4.11.0",
                                         "python-requests/2.31"};
    std::mt19937 random(20261213);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        fail("cannot create " + path);
    }
    std::size_t bytes = 0;
    char line[512];
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned r = random();
        const int n = std::snprintf(
            line, sizeof(line),
            "2026-12-13T19:%02zu:%02zu.%03u+00:00 %s [%s] req=%08zx %s %s?page=%u status=%u bytes=%u "
            "ms=%u client=10.%u.%u.%u ua=\"%s\" trace=%016llx\n",
            (i / 60000) % 60, (i / 1000) % 60, r % 1000, levels[r % 6], services[(r >> 3) % 6], i,
            methods[(r >> 6) % 5], paths[(r >> 9) % 6], (r >> 12) % 40, (r >> 5) % 7 == 0 ? 500u : 200u,
            (r >> 7) % 90000, (r >> 11) % 900, (r >> 2) % 256, (r >> 10) % 256, (r >> 18) % 256,
            agents[(r >> 20) % 4], static_cast<unsigned long long>(random()) << 32 | random());
        std::fwrite(line, 1, static_cast<std::size_t>(n), out);
        bytes += static_cast<std::size_t>(n);
    }
    if (std::fclose(out) != 0) {
        fail("cannot write " + path);
    }
    return bytes;
}

// ----- the sink -----------------------------------------------------------------------------------

// Counts newline-framed lines on every connection; lines holding "bench-probe" are counted apart.
// While held, it accepts connections but reads nothing, so the sender's queue fills.
using Sink = OrvaneTest::TcpCollector;

Sink::Options sinkOptions()
{
    Sink::Options options;
    options.keep = false;
    options.probeMarker = "bench-probe";
    return options;
}

// ----- child processes --------------------------------------------------------------------------

struct Usage {
    double cpuSeconds = 0;
    double peakRssMiB = 0;
    int status = 0;
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& logPath)
{
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) {
        argp.push_back(&a[0]);
    }
    argp.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (entry.rfind("ORVANE_", 0) != 0) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        fail("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    return pid;
}

Usage finish(pid_t pid, int signal)
{
    if (signal) {
        ::kill(pid, signal);
    }
    Usage usage;
    rusage r{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        const pid_t done = ::wait4(pid, &usage.status, WNOHANG, &r);
        if (done == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &usage.status, 0, &r);
            std::cerr << "process " << pid << " did not stop; killed" << std::endl;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    usage.cpuSeconds = r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
    usage.peakRssMiB = r.ru_maxrss / 1024.0;
    return usage;
}

// A field of /proc/<pid>/status in MiB: "VmRSS:" all resident pages, "RssAnon:" the process's own
// memory (heap, stacks) without the mapped pages of its executable and libraries.
double residentMiB(pid_t pid, const std::string& field = "VmRSS:")
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::atof(line.c_str() + field.size()) / 1024.0;
        }
    }
    return 0;
}

// Samples a process's resident memory every 100 ms on a thread of its own.
class RssSampler {
public:
    explicit RssSampler(pid_t pid) : _thread([this, pid] {
        while (!_stop) {
            const double rss = residentMiB(pid);
            const double anon = residentMiB(pid, "RssAnon:");
            if (rss > 0) {
                std::lock_guard<std::mutex> lock(_mutex);
                _samples.push_back(rss);
                _anonSamples.push_back(anon);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    })
    {
    }
    ~RssSampler() { stop(); }
    void stop()
    {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    // The median of the samples taken so far (0 without samples).
    double median() { return medianOf(_samples); }
    double anonMedian() { return medianOf(_anonSamples); }

private:
    double medianOf(const std::vector<double>& samples)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (samples.empty()) {
            return 0;
        }
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }

    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::vector<double> _samples;
    std::vector<double> _anonSamples;
    std::thread _thread;
};

// ----- the runs -----------------------------------------------------------------------------------

struct Result {
    std::string name;
    bool complete = false;
    std::size_t lines = 0;
    double wallSeconds = 0;     // from the start of the process to the last line
    double spanSeconds = 0;     // from the first line at the sink to the last
    Usage usage;
    double steadyRssMiB = 0;
    double steadyAnonMiB = 0;  // of which the process's own memory, without mapped code
    double linesPerSecond() const { return spanSeconds > 0 ? lines / spanSeconds : 0; }
    double cpuPerMillion() const { return lines ? usage.cpuSeconds * 1e6 / lines : 0; }
};

constexpr auto runLimit = std::chrono::seconds(600);

Result measure(const std::string& name, Sink& sink, std::size_t count, pid_t pid, std::chrono::steady_clock::time_point started,
               int stopSignal)
{
    Result result;
    result.name = name;
    RssSampler sampler(pid);
    result.complete = sink.waitForLineCount(count, runLimit);
    const auto [first, last] = sink.span();
    result.lines = sink.lineCount();
    result.wallSeconds = seconds(last - started);
    result.spanSeconds = seconds(last - first);
    result.steadyRssMiB = sampler.median();
    result.steadyAnonMiB = sampler.anonMedian();
    sampler.stop();
    result.usage = finish(pid, stopSignal);
    if (!result.complete) {
        std::cerr << name << ": the sink has " << result.lines << " of " << count << " lines after "
                  << runLimit.count() << " s" << std::endl;
    }
    return result;
}

Result runRaw(Sink& sink, const std::string& dataPath, std::size_t count)
{
    sink.reset();
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The ceiling: the file's bytes into one connection, nothing else.
        const int in = ::open(dataPath.c_str(), O_RDONLY);
        const int out = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(sink.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (in < 0 || out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::_exit(1);
        }
        std::vector<char> buffer(1 << 16);
        for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w <= 0) {
                    ::_exit(1);
                }
                done += w;
            }
        }
        ::close(out);
        ::_exit(0);
    }
    return measure("raw copy", sink, count, pid, started, 0);
}

std::string findRsyslogd()
{
    for (const char* candidate : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

Result runRsyslog(Sink& sink, const std::string& dir, const std::string& dataPath, std::size_t count)
{
    sink.reset();
    const std::string rsyslogd = findRsyslogd();
    if (rsyslogd.empty()) {
        fail("rsyslogd is not installed (bash scripts/deps.sh installs it)");
    }
    const std::string work = dir + "/rsyslog";
    ::mkdir(work.c_str(), 0700);
    ::mkdir((work + "/work").c_str(), 0700);
    // imfile reads the file from its start, omfwd sends RFC 5424 lines over TCP (LF framing); the main
    // queue hands its worker large batches, which suits a bulk transfer.
    writeFile(work + "/rsyslog.conf",
              "global(workDirectory=\"" + work + "/work\")\n"
              "main_queue(queue.dequeueBatchSize=\"1024\")\n"
              "module(load=\"imfile\")\n"
              "ruleset(name=\"forward\") {\n"
              "  action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" + std::to_string(sink.port()) +
                  "\" protocol=\"tcp\" template=\"RSYSLOG_SyslogProtocol23Format\")\n"
              "}\n"
              "input(type=\"imfile\" file=\"" + dataPath + "\" tag=\"app\" ruleset=\"forward\" "
              "freshStartTail=\"off\")\n");
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = spawn({rsyslogd, "-n", "-f", work + "/rsyslog.conf", "-i", work + "/rsyslogd.pid"}, {},
                            work + "/rsyslogd.log");
    return measure("rsyslog", sink, count, pid, started, SIGTERM);
}

struct AgentSetup {
    std::string orvane;
    std::string stateDir;
    std::string watchDir;
    std::string logPath;
};

void importAgentSettings(const AgentSetup& agent, std::uint16_t port, unsigned cacheMiB)
{
    ::mkdir(agent.stateDir.c_str(), 0700);
    ::mkdir(agent.watchDir.c_str(), 0755);
    std::string network = "\"Destination1Host\":\"127.0.0.1\",\"Destination1Port\":\"" + std::to_string(port) +
                          "\",\"Destination1SocketType\":\"1\",\"Destination1Format\":\"5\","
                          "\"Destination1Delimiter\":\"\\t\"";
    if (cacheMiB != 0) {
        network += ",\"CacheSizeM\":\"" + std::to_string(cacheMiB) + "\"";
    }
    // The queue cache files go to the state directory, not beside the executable.
    const std::string config = "\"HeartBeat\":\"0\",\"CachePath\":\"" + agent.stateDir + "\"";
    const std::string source = "logtype=0logval=\\\"\\\"linetype=0lineval=\\\"1\\\"watchtype=0watchval=\\\"1\\\""
                               "dirfilter=\\\"" + agent.watchDir + "\\\"filefilter=\\\"*.log\\\"features=0state=1"
                               "uuid=be7c0000-0000-4000-8000-000000000001";
    const std::string document = "{\"APIVersion\":\"2\",\"Header\":{},\"Configuration\":{\"Network\":{" + network +
                                 "},\"Config\":{" + config + "},\"Log\":{\"Log1\":\"" + source + "\"}}}";
    const std::string path = agent.stateDir + "/../bench-settings.json";
    writeFile(path, document);
    const pid_t pid = spawn({agent.orvane, "-p", path}, {"ORVANE_STATE_DIR=" + agent.stateDir}, agent.logPath);
    const Usage usage = finish(pid, 0);
    if (!WIFEXITED(usage.status) || WEXITSTATUS(usage.status) != 0) {
        fail("the settings import failed; see " + agent.logPath);
    }
}

// Starts the agent and waits until its log source reads: probe lines are appended to a file of the
// watched directory until one arrives at the sink.
pid_t startAgent(const AgentSetup& agent, Sink& sink)
{
    const pid_t pid = spawn({agent.orvane, "-c"}, {"ORVANE_STATE_DIR=" + agent.stateDir}, agent.logPath);
    const std::string probe = agent.watchDir + "/bench-probe.log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int n = 0; sink.probeCount() == 0; ++n) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            fail("the agent ended at start; see " + agent.logPath);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            fail("no probe line arrived from the agent; see " + agent.logPath);
        }
        std::ofstream(probe, std::ios::app) << "bench-probe " << n << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return pid;
}

Result runAgent(Sink& sink, const std::string& dir, const std::string& dataPath, std::size_t count,
                const std::string& orvane, unsigned cacheMiB)
{
    sink.reset();
    AgentSetup agent{orvane, dir + "/agent/state", dir + "/agent/watch", dir + "/agent/orvane.log"};
    ::mkdir((dir + "/agent").c_str(), 0700);
    importAgentSettings(agent, sink.port(), cacheMiB);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = startAgent(agent, sink);
    // A new file of the watched directory is read from its first byte.
    if (::link(dataPath.c_str(), (agent.watchDir + "/app.log").c_str()) != 0) {
        fail("cannot link the data file into " + agent.watchDir);
    }
    return measure("agent", sink, count, pid, started, SIGTERM);
}

void printTable(const std::vector<Result>& results, std::size_t lines, std::size_t bytes)
{
    std::printf("\n%zu lines, %.1f MiB (%.0f bytes a line), %u cores\n\n", lines, bytes / 1048576.0,
                static_cast<double>(bytes) / lines, std::thread::hardware_concurrency());
    std::printf("%-10s %10s %12s %10s %14s %14s %14s %15s\n", "run", "wall s", "lines/s", "CPU s", "CPU s/M lines",
                "peak RSS MiB", "steady RSS MiB", "of it anon MiB");
    for (const auto& r : results) {
        std::printf("%-10s %10.2f %12.0f %10.2f %14.2f %14.1f %14.1f %15.1f%s\n", r.name.c_str(), r.wallSeconds,
                    r.linesPerSecond(), r.usage.cpuSeconds, r.cpuPerMillion(), r.usage.peakRssMiB, r.steadyRssMiB,
                    r.steadyAnonMiB, r.complete ? "" : "  (incomplete)");
    }
    const auto find = [&](const std::string& name) -> const Result* {
        for (const auto& r : results) {
            if (r.name == name) {
                return &r;
            }
        }
        return nullptr;
    };
    const Result* agent = find("agent");
    if (!agent) {
        return;
    }
    std::printf("\n");
    for (const char* peer : {"rsyslog", "raw copy"}) {
        if (const Result* other = find(peer)) {
            const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
            std::printf("agent/%-8s throughput %.2f   CPU per line %.2f   peak RSS %.2f   steady RSS %.2f   "
                        "steady anon %.2f\n",
                        peer, ratio(agent->linesPerSecond(), other->linesPerSecond()),
                        ratio(agent->cpuPerMillion(), other->cpuPerMillion()),
                        ratio(agent->usage.peakRssMiB, other->usage.peakRssMiB),
                        ratio(agent->steadyRssMiB, other->steadyRssMiB), ratio(agent->steadyAnonMiB, other->steadyAnonMiB));
        }
    }
}

void runBacklog(Sink& sink, const std::string& dir, const std::string& dataPath, std::size_t count,
                std::size_t bytes, const std::string& orvane, unsigned cacheMiB)
{
    sink.reset();
    AgentSetup agent{orvane, dir + "/agent/state", dir + "/agent/watch", dir + "/agent/orvane.log"};
    ::mkdir((dir + "/agent").c_str(), 0700);
    importAgentSettings(agent, sink.port(), cacheMiB);
    const pid_t pid = startAgent(agent, sink);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = residentMiB(pid);
    sink.hold(true);
    if (::link(dataPath.c_str(), (agent.watchDir + "/app.log").c_str()) != 0) {
        fail("cannot link the data file into " + agent.watchDir);
    }
    // The file is read once the memory has not grown for three seconds after it first grew (the
    // agent's send of the first event is then stuck in the full socket buffers).
    const auto held = std::chrono::steady_clock::now();
    double loaded = idle;
    auto steadySince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - held < std::chrono::seconds(45)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const double rss = residentMiB(pid);
        if (rss > loaded + 0.25) {
            loaded = rss;
            steadySince = std::chrono::steady_clock::now();
        } else if (loaded > idle + 0.25 && std::chrono::steady_clock::now() - steadySince > std::chrono::seconds(3)) {
            break;
        }
    }
    const auto released = std::chrono::steady_clock::now();
    sink.hold(false);
    const bool complete = sink.waitForLineCount(count, runLimit);
    const auto [first, last] = sink.span();
    const Usage usage = finish(pid, SIGTERM);
    (void)first;
    std::printf("\nbacklog: %zu lines, %.1f MiB, %u cores\n", count, bytes / 1048576.0,
                std::thread::hardware_concurrency());
    std::printf("agent resident memory: %.1f MiB idle, %.1f MiB with the file read and unsent (+%.1f MiB, "
                "%.0f bytes per queued line; the socket buffers hold part of the file)\n",
                idle, loaded, loaded - idle, (loaded - idle) * 1048576.0 / count);
    std::printf("drain: %zu lines in %.2f s after the sink started reading, %.0f lines/s%s\n", sink.lineCount(),
                seconds(last - released), sink.lineCount() / std::max(1e-9, seconds(last - released)),
                complete ? "" : " (incomplete)");
    std::printf("agent CPU %.2f s, peak RSS %.1f MiB\n", usage.cpuSeconds, usage.peakRssMiB);
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fail("missing value after " + arg);
            }
            return argv[++i];
        };
        if (arg == "--lines") {
            options.lines = std::stoul(value());
        } else if (arg == "--backlog") {
            options.backlog = true;
        } else if (arg == "--no-rsyslog") {
            options.rsyslog = false;
        } else if (arg == "--no-raw") {
            options.raw = false;
        } else if (arg == "--no-agent") {
            options.agent = false;
        } else if (arg == "--orvane") {
            options.orvane = value();
        } else if (arg == "--dir") {
            options.workDir = value();
        } else if (arg == "--cache-mib") {
            options.cacheMiB = static_cast<unsigned>(std::stoul(value()));
        } else if (arg == "--keep") {
            options.keep = true;
        } else {
            fail("usage: end_to_end_bench [--lines N] [--backlog] [--no-rsyslog] [--no-raw] [--no-agent] "
                 "[--cache-mib N] [--orvane PATH] "
                 "[--dir DIR] [--keep]");
        }
    }
    if (options.backlog && options.cacheMiB == 0) {
        options.cacheMiB = 1024;
    }
    if (options.lines == 0) {
        options.lines = options.backlog ? options.cacheMiB * 64 : 1000000;
    }
    if (options.orvane.empty()) {
        // The agent built next to this program.
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n > 0) {
            self[n] = '\0';
            std::string path(self);
            options.orvane = path.substr(0, path.rfind('/')) + "/orvane";
        }
    }
    if ((options.agent || options.backlog) && ::access(options.orvane.c_str(), X_OK) != 0) {
        fail("no agent at " + options.orvane);
    }
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const Options options = parse(argc, argv);
    std::string dir = options.workDir;
    if (dir.empty()) {
        char pattern[] = "/tmp/orvane-bench-XXXXXX";
        if (!::mkdtemp(pattern)) {
            fail("cannot make a work directory");
        }
        dir = pattern;
    }
    const std::string dataPath = dir + "/data.log";
    std::cout << "writing " << options.lines << " lines to " << dataPath << std::endl;
    const std::size_t bytes = writeDataFile(dataPath, options.lines);

    Sink sink(sinkOptions());
    if (options.backlog) {
        runBacklog(sink, dir, dataPath, options.lines, bytes, options.orvane, options.cacheMiB);
    } else {
        std::vector<Result> results;
        if (options.raw) {
            std::cout << "raw copy ..." << std::endl;
            results.push_back(runRaw(sink, dataPath, options.lines));
        }
        if (options.rsyslog) {
            std::cout << "rsyslog ..." << std::endl;
            results.push_back(runRsyslog(sink, dir, dataPath, options.lines));
        }
        if (options.agent) {
            std::cout << "agent ..." << std::endl;
            results.push_back(runAgent(sink, dir, dataPath, options.lines, options.orvane, options.cacheMiB));
        }
        printTable(results, options.lines, bytes);
    }
    if (!options.keep) {
        std::vector<std::string> rm{"/bin/rm", "-rf", dir};
        finish(spawn(rm, {}, "/dev/null"), 0);
    } else {
        std::cout << "work directory kept: " << dir << std::endl;
    }
    return 0;
}
