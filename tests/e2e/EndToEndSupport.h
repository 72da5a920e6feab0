#pragma once
// The parts of the end-to-end tests: the real orvane executable as a child process over the test's
// own state directory, settings documents imported through it, collectors that listen on
// 127.0.0.1 port 0 and keep every line they receive, a writer of numbered log lines, and Debian's
// rsyslog as an ordinary process with a configuration of the test's own.
//
// Every wait is bounded; a child that outlives its object is killed, so a failed test never leaves
// a process behind.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/LoopbackCollectors.h"
#include "fakes/TestFiles.h"

namespace EndToEnd {

// How long a step may take before the test calls it lost or hung. The agent polls its files every
// second and scans for new ones every five; a sanitizer build under a loaded CI machine is many
// times slower than that, so the bound is generous and only a fault reaches it.
inline constexpr std::chrono::seconds patience{90};

// Calls condition every few milliseconds until it holds or the limit passes; true when it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = patience);

// A free TCP port on 127.0.0.1: the one a listener bound to port 0 received, released again.
std::uint16_t freeTcpPort();

// The test's state directory and scratch directory (the test entry point makes both per test).
std::string stateDirectory();
std::string scratchDirectory();
// A new directory inside the scratch directory.
std::string makeDirectory(const std::string& name);
using OrvaneTest::readFile;
using OrvaneTest::writeFile;
// The inode number of the file path names (0 when there is none).
std::uint64_t inodeOf(const std::string& path);
// The read-positions file of the test's agent.
std::string positionsFile();
// The read position the agent last saved for the file that path names now (found by its inode; a
// line "<uuid> <path> <device> <inode> <position> ..." per file), or -1 when none is saved.
long long savedPosition(const std::string& path);
// Every read position the agent last saved, by inode number (the first record of each): one reading
// of the file for a test that looks at many files.
std::map<std::uint64_t, long long> savedPositions();

// A free port on 127.0.0.1 for a peer that cannot be told to take port 0 and report it: the port a
// fresh UDP socket bound to port 0 received, released again.
std::uint16_t freeUdpPort();

// A child process with its standard output and error in files. Stopped (and reaped) by stop or,
// failing that, killed by the destructor.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] with the environment of this process, less the names in `unset`, plus `extra`
    // ("NAME=value"). False when the program cannot be started.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
               const std::vector<std::string>& unset, const std::string& outPath, const std::string& errPath);
    bool running();
    pid_t pid() const { return _pid; }
    // Sends the signal and waits for the end. The exit code, 128 + signal number for a child ended by
    // a signal, or -1 when it did not end within `limit` (it is then killed).
    int stop(int signal, std::chrono::milliseconds limit = patience);
    // The exit code once the child ended by itself (see stop), or -1 while it runs.
    int exitCode();

private:
    bool reap(bool block);
    pid_t _pid = -1;
    int _status = 0;
    bool _ended = false;
};

// Runs the build's orvane-reg with its arguments over the test's state directory; true on exit code 0.
bool runRegistryTool(const std::vector<std::string>& arguments);

// The real orvane executable of the build over the test's state directory.
class Agent {
public:
    enum class Mode { Console, Service };
    explicit Agent(Mode mode = Mode::Console);
    ~Agent();

    // Imports a settings document (JSON text) through the executable; true on exit code 0. The
    // output of a failed import is added to the test's failure text.
    static bool importSettings(const std::string& document);
    // Starts the agent; several starts and stops in turn append their output to the same files.
    bool start();
    // Stops it with the signal and returns the exit code (-1: it did not stop, see ChildProcess).
    int stop(int signal);
    bool running() { return _process.running(); }
    pid_t pid() const { return _process.pid(); }
    // Standard output and error of every run so far.
    std::string output() const;
    // Runs after this start with the soft and hard limits of open files both set to limit (through
    // util-linux's prlimit, which then becomes the agent), so that the agent cannot raise its own.
    void limitDescriptors(std::uint64_t limit) { _descriptorLimit = limit; }
    // Runs after this start in a user namespace of its own whose limit of inotify watches is limit
    // (through util-linux's unshare; the namespace's root is the test's user), so that the agent meets
    // the system's limit of watches without the machine's being changed.
    void limitWatches(std::uint64_t limit) { _watchLimit = limit; }
    // The same for the namespace's limit of inotify instances.
    void limitInstances(std::uint64_t limit) { _instanceLimit = limit; }

private:
    std::uint64_t _descriptorLimit = 0;
    std::uint64_t _watchLimit = 0;
    std::uint64_t _instanceLimit = 0;
    Mode _mode;
    std::string _outPath;
    std::string _errPath;
    int _runs = 0;
    ChildProcess _process;
};

// The settings document of a test: sections of text values, written as the JSON document that
// orvane imports.
class SettingsDocument {
public:
    // The agent's console listens on a free port of its own, so that agents of tests run at once do
    // not contend for the default one.
    SettingsDocument();
    SettingsDocument& set(const std::string& section, const std::string& key, const std::string& value);
    // A generic-log source that follows the files matching `pattern` in `directory`, one line per
    // event, on every file of the directory.
    SettingsDocument& logSource(int number, const std::string& directory, const std::string& pattern = "*.log");
    // Network output n (socket type 0 UDP, 1 TCP; format number as stored).
    SettingsDocument& networkOutput(int number, std::uint16_t port, int socketType, int format,
                                    const std::string& delimiter = "\t");
    SettingsDocument& fileOutput(int number, const std::string& path, int format, const std::string& delimiter = "\t");
    std::string json() const;

private:
    std::map<std::string, std::map<std::string, std::string>> _sections;
};

// Collectors of lines over TCP and UDP on 127.0.0.1.
using OrvaneTest::TcpCollector;
using OrvaneTest::UdpCollector;

// Numbered lines "e2e-<tag>-<number> <filler>" of a given length, and their numbers found again in
// whatever form a receiver keeps them.
std::string numberedLine(const std::string& tag, std::size_t number, std::size_t length = 120);
// The numbers of the lines of `tag` found in `lines`, in the order received (one per line; lines
// without such a number are skipped).
std::vector<std::size_t> numbersOf(const std::string& tag, const std::vector<std::string>& lines);
// 0 .. count-1.
std::vector<std::size_t> firstNumbers(std::size_t count);
// Numbers that occur more than once, and numbers of `expected` that do not occur.
std::vector<std::size_t> duplicatesIn(std::vector<std::size_t> numbers);
std::vector<std::size_t> missingFrom(const std::vector<std::size_t>& numbers, const std::vector<std::size_t>& expected);
std::string describe(const std::vector<std::size_t>& numbers);

// Appends lines to a log file, each write whole and flushed, as an application that logs does.
class LogWriter {
public:
    // Lines of length bytes (with their number; see numberedLine).
    explicit LogWriter(std::string path, std::string tag, std::size_t length = 120);
    ~LogWriter();
    const std::string& path() const { return _path; }
    // Appends the lines numbered next .. next+count-1; returns the number after the last.
    std::size_t append(std::size_t count);
    std::size_t next() const { return _next; }
    // Closes the file and opens `path` again (a new file when the old one was renamed away).
    void reopen();

private:
    std::string _path;
    std::string _tag;
    std::size_t _length;
    std::size_t _next = 0;
    int _fd = -1;
};

// Debian's rsyslog run by the test: imtcp (port 0, reported through a file) and imudp on 127.0.0.1,
// every message written as one JSON object of the fields its parser found.
class Rsyslog {
public:
    struct Message {
        std::string host;
        std::string appName;
        std::string tag;
        std::string programName;
        std::string msgId;
        std::string msg;
    };

    Rsyslog();
    ~Rsyslog();
    static std::string program();
    // Starts rsyslogd and waits until both inputs deliver a probe message; false (with the reason
    // in failure()) otherwise.
    bool start();
    void stop();
    std::uint16_t tcpPort() const { return _tcpPort; }
    std::uint16_t udpPort() const { return _udpPort; }
    std::string failure() const { return _failure; }
    // Every message received, probes left out.
    std::vector<Message> messages() const;
    bool waitForMessages(const std::function<bool(const std::vector<Message>&)>& condition,
                         std::chrono::milliseconds limit = patience) const;

private:
    std::vector<Message> allMessages() const;

    std::string _dir;
    std::string _outputPath;
    std::uint16_t _tcpPort = 0;
    std::uint16_t _udpPort = 0;
    std::string _failure;
    ChildProcess _process;
};

// Whether the process holds the file that path names now open (a descriptor on the same file).
bool holdsOpen(pid_t pid, const std::string& path);

// Sends text to 127.0.0.1:port over a fresh TCP connection or as one UDP datagram.
bool sendTcp(std::uint16_t port, const std::string& text);
bool sendUdp(std::uint16_t port, const std::string& text);

}  // namespace EndToEnd
