/*
 * Starts the real agent, its settings import, its registry tool and an rsyslogd as child
 * processes, feeds them settings and numbered log lines, and reads back what they wrote. A test
 * builds a SettingsDocument, imports its JSON, starts an Agent on the same state directory,
 * appends lines with LogWriter, and checks the received text with numbersOf, missingFrom and
 * duplicatesIn. Results come back through files and exit statuses, so waiting means polling with
 * waitUntil. Settings must be imported before the agent that is to use them starts, and an Agent
 * must be stopped before it is destroyed.
 */
#include "tests/e2e/EndToEndSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace EndToEnd {

namespace fs = boost::filesystem;

namespace {

// The pause between two checks of a condition, and so about the longest delay before a change is
// noticed when the check itself is quick.
constexpr std::chrono::milliseconds pollStep{20};

// Port 0 is allowed and makes bind pick a free port, which boundPort then reads back.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// 0 stands for failure, since a bound socket never has port 0.
std::uint16_t boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// Setting the descriptor to -1 makes a second call do nothing, so LogWriter's reopen and
// destructor cannot close a number that has since been given to another file.
void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Quotes a text as a JSON string. Bytes from 0x20 up, except the quote and the backslash, are
// copied as they are, so UTF-8 passes through unchanged. The loop variable has to be unsigned: as
// a signed char the byte 0xC3 would be negative, fall below 0x20 and be escaped as a control
// character.
std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::atomic<int> documentCounter{0};

}  // namespace

// Binds to port 0, asks which port the kernel chose and closes the socket again. The port is not
// reserved after the return, so use it soon. 0 means that none was found.
std::uint16_t freeTcpPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// Runs the tool on the tests' state directory and returns true only for exit code 0. A tool that
// cannot start, is killed by a signal or outlasts the wait gives false; in the last case the
// ChildProcess destructor kills it.
bool runRegistryTool(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{std::string(ORVANE_BIN_DIR) + "/orvane-reg"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::string dir = makeDirectory("reg");
    ChildProcess tool;
    if (!tool.start(argv, {"ORVANE_STATE_DIR=" + stateDirectory()}, {}, dir + "/out", dir + "/err")) {
        return false;
    }
    waitUntil([&] { return tool.exitCode() != -1; });
    return tool.exitCode() == 0;
}

// The condition is checked before the deadline, so it runs at least once even with a limit of
// zero, and a change during the last sleep still counts. The limit does not interrupt a slow
// condition, which can overrun it.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pollStep);
    }
}

std::string stateDirectory()
{
    const char* dir = std::getenv("ORVANE_STATE_DIR");
    // A std::string must not be built from a null pointer, so an unset variable becomes an empty
    // path.
    return dir ? dir : "";
}

// 0 means the file cannot be examined; savedPositions leaves out records with inode 0, so such a
// file never matches one.
std::uint64_t inodeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string positionsFile()
{
    return stateDirectory() + "/logaudit/read-positions";
}

// Looks the position up by the inode the path has now, so a renamed file is found under its new
// name, and a new file at the old path does not inherit the old position. -1 means there is no
// record.
long long savedPosition(const std::string& path)
{
    const auto positions = savedPositions();
    const auto found = positions.find(inodeOf(path));
    return found == positions.end() ? -1 : found->second;
}

// Reads one record per line, five fields separated by white space, and maps the fourth (inode) to
// the fifth (position). A record ending in "77 1200" gives 77 -> 1200. If an inode occurs twice,
// emplace keeps the first record.
std::map<std::uint64_t, long long> savedPositions()
{
    std::map<std::uint64_t, long long> positions;
    std::istringstream records(readFile(positionsFile()));
    for (std::string record; std::getline(records, record);) {
        std::istringstream fields(record);
        std::string uuid, hexPath, device;
        std::uint64_t inode = 0;
        long long position = -1;
        // A short line or a field that is not a number fails the extraction, and the whole record
        // is skipped rather than stored with defaults.
        if (fields >> uuid >> hexPath >> device >> inode >> position && inode != 0) {
            positions.emplace(inode, position);
        }
    }
    return positions;
}

std::string scratchDirectory()
{
    const char* dir = std::getenv("ORVANE_TEST_TMP");
    return dir ? dir : fs::temp_directory_path().string();
}

// Each % becomes a random hex digit, so repeated calls with one name, as for several agents in a
// test, give separate directories.
std::string makeDirectory(const std::string& name)
{
    const fs::path dir = fs::path(scratchDirectory()) / fs::unique_path(name + "-%%%%%%");
    fs::create_directories(dir);
    return dir.string();
}

// UDP has its own port space, so a port found by freeTcpPort says nothing about this one. As
// there, the port is released before the return and 0 means failure.
std::uint16_t freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(0);
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        port = boundPort(fd);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// ----- child processes --------------------------------------------------------------------------

ChildProcess::~ChildProcess()
{
    // Only a child that has not been reaped is signalled, because a reaped pid may already belong
    // to another process. The blocking reap after SIGKILL leaves no zombie behind.
    if (_pid > 0 && !_ended) {
        ::kill(_pid, SIGKILL);
        reap(true);
    }
}

// argv must not be empty, and its first entry must be a path, since posix_spawn does not search
// PATH. Entries of extra have the form NAME=value and replace inherited ones; unset holds bare
// names. Start an object again only after its earlier child has ended, because the old pid is
// overwritten.
bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                         const std::vector<std::string>& unset, const std::string& outPath,
                         const std::string& errPath)
{
    // posix_spawn takes pointers to non-const characters, hence the copy. The pointers refer into
    // these strings, so args must not change once argp is built; the same holds for env and envp.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args) {
        argp.push_back(&arg[0]);
    }
    argp.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool dropped = std::find(unset.begin(), unset.end(), name) != unset.end();
        for (const auto& added : extra) {
            // Dropping the inherited entry avoids two entries with one name, of which the child
            // might read the old one. With "ORVANE_STATE_DIR=/tmp/a" in extra, any inherited
            // ORVANE_STATE_DIR is left out.
            dropped = dropped || added.substr(0, added.find('=')) == name;
        }
        if (!dropped) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Append mode keeps the output of earlier runs and the banners that Agent::start writes to the
    // same files.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    _pid = pid;
    _ended = false;
    _status = 0;
    return true;
}

// Collects the exit status once and keeps it, because waitpid can report a child's end only one
// time. Without block, a child that still runs makes waitpid return 0 and nothing changes. Returns
// whether the child has ended.
bool ChildProcess::reap(bool block)
{
    if (_pid <= 0 || _ended) {
        return _ended;
    }
    int status = 0;
    const pid_t done = ::waitpid(_pid, &status, block ? 0 : WNOHANG);
    if (done == _pid) {
        _status = status;
        _ended = true;
    }
    return _ended;
}

// The check also reaps a child that has ended; its status stays available to exitCode.
bool ChildProcess::running()
{
    return _pid > 0 && !reap(false);
}

// -1 means not started or still running. A child ended by a signal gives 128 plus the signal
// number, as in a shell: SIGKILL (9) gives 137, which keeps it apart from an ordinary exit with 0.
int ChildProcess::exitCode()
{
    if (_pid <= 0 || !reap(false)) {
        return -1;
    }
    if (WIFEXITED(_status)) {
        return WEXITSTATUS(_status);
    }
    return WIFSIGNALED(_status) ? 128 + WTERMSIG(_status) : -1;
}

// Sends the signal, waits and returns the exit code. Signal 0 sends nothing and only waits, which
// importSettings uses for a program that ends by itself. A child that outlasts the limit is killed
// and reported as -1, so a hang cannot pass for a normal end.
int ChildProcess::stop(int signal, std::chrono::milliseconds limit)
{
    if (_pid <= 0) {
        return -1;
    }
    if (!_ended && signal != 0) {
        ::kill(_pid, signal);
    }
    if (!waitUntil([this] { return reap(false); }, limit)) {
        ::kill(_pid, SIGKILL);
        reap(true);
        return -1;
    }
    return exitCode();
}

// ----- the agent --------------------------------------------------------------------------------

Agent::Agent(Mode mode) : _mode(mode)
{
    // The paths stay the same for the object's whole life, so output() shows every run, one after
    // the other.
    const std::string dir = makeDirectory("agent");
    _outPath = dir + "/agent.out";
    _errPath = dir + "/agent.err";
}

// A test that forgets to stop its agent, or leaves early through a fatal assertion, is marked as
// failed with the agent's output, and the process is killed so that it does not disturb the next
// test.
Agent::~Agent()
{
    if (_process.running()) {
        ADD_FAILURE() << "the agent was still running at the end of the test\n" << output();
        _process.stop(SIGKILL);
    }
}

// Runs the agent's program with -p on the document and waits for its end. It writes to the state
// directory that start() later passes to the agent. ORVANE_SERVICE is removed from the
// environment, as for console mode. Any result but 0 adds a test failure with the program's
// output, so callers need not report it again.
bool Agent::importSettings(const std::string& document)
{
    const std::string dir = makeDirectory("import");
    const std::string path = dir + "/settings-" + std::to_string(++documentCounter) + ".json";
    writeFile(path, document);
    ChildProcess import;
    const bool started = import.start({std::string(ORVANE_BIN_DIR) + "/orvane", "-p", path},
                                      {"ORVANE_STATE_DIR=" + stateDirectory()}, {"ORVANE_SERVICE"},
                                      dir + "/import.out", dir + "/import.err");
    const int code = started ? import.stop(0) : -1;
    if (code != 0) {
        ADD_FAILURE() << "import of " << path << " ended with " << code << "\n"
                      << readFile(dir + "/import.out") << readFile(dir + "/import.err");
    }
    return code == 0;
}

// Builds the command from the outside in: prlimit if there is a descriptor limit, then unshare and
// a shell if there are inotify limits, then the agent. Each wrapper replaces itself with the next
// program, so the pid stays the same and stop() signals the agent itself. A limit of 0 means it is
// left alone.
bool Agent::start()
{
    ++_runs;
    const std::string banner = "----- run " + std::to_string(_runs) + "\n";
    std::ofstream(_outPath, std::ios::app) << banner;
    std::ofstream(_errPath, std::ios::app) << banner;
    std::vector<std::string> argv;
    if (_descriptorLimit != 0) {
        // The soft and the hard limit get the same value, for example 64:64, so that the agent
        // cannot simply raise its soft limit again.
        const std::string limit = std::to_string(_descriptorLimit);
        argv = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"};
    }
    if (_watchLimit != 0 || _instanceLimit != 0) {
        // The shell sets the namespace's limits, then becomes the agent.
        std::string limits;
        // These settings belong to the user namespace, so the new namespace from unshare keeps
        // them away from the rest of the machine, and mapping to root allows writing them. Because
        // of the &&, a write that fails ends the shell before the agent starts.
        if (_watchLimit != 0) {
            limits += "echo " + std::to_string(_watchLimit) + " > /proc/sys/user/max_inotify_watches && ";
        }
        if (_instanceLimit != 0) {
            limits += "echo " + std::to_string(_instanceLimit) + " > /proc/sys/user/max_inotify_instances && ";
        }
        // With sh -c, the first argument after the script becomes $0 and the rest $@. The agent's
        // path pushed below is therefore $0, and a following "-c" reaches the agent and not the
        // shell.
        const std::vector<std::string> prefix{"/usr/bin/unshare", "--user", "--map-root-user", "--", "/bin/sh", "-c",
                                              limits + "exec \"$0\" \"$@\""};
        argv.insert(argv.end(), prefix.begin(), prefix.end());
    }
    argv.push_back(std::string(ORVANE_BIN_DIR) + "/orvane");
    std::vector<std::string> extra{"ORVANE_STATE_DIR=" + stateDirectory()};
    std::vector<std::string> unset;
    // The two modes exclude each other: an ORVANE_SERVICE inherited from the test's environment
    // has to be removed for console mode, while service mode sets its own value.
    if (_mode == Mode::Console) {
        argv.push_back("-c");
        unset.push_back("ORVANE_SERVICE");
    } else {
        extra.push_back("ORVANE_SERVICE=Orvane");
    }
    return _process.start(argv, extra, unset, _outPath, _errPath);
}

int Agent::stop(int signal)
{
    return _process.stop(signal);
}

std::string Agent::output() const
{
    return "agent standard output:\n" + readFile(_outPath) + "agent standard error:\n" + readFile(_errPath);
}

// ----- settings documents -----------------------------------------------------------------------

SettingsDocument::SettingsDocument()
{
    set("Remote", "WebPort", std::to_string(freeTcpPort()));
}

// A later value for the same section and key replaces the earlier one, so a test can change a
// fixture's defaults. Returning the object allows chained calls.
SettingsDocument& SettingsDocument::set(const std::string& section, const std::string& key, const std::string& value)
{
    _sections[section][key] = value;
    return *this;
}

// The number names the entry and fills the last group of its uuid, so different numbers give
// different uuids: 7 gives Log7 and a uuid ending in 000000000007. Directory and pattern are put
// between quotes without escaping, so they must not contain quotes.
SettingsDocument& SettingsDocument::logSource(int number, const std::string& directory, const std::string& pattern)
{
    char uuid[40];
    std::snprintf(uuid, sizeof(uuid), "6e2e0000-0000-4000-8000-%012d", number);
    return set("Log", "Log" + std::to_string(number),
               "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + directory +
                   "\"filefilter=\"" + pattern + "\"features=0state=1uuid=" + uuid);
}

// The host is fixed to loopback, so the destination has to listen on this machine. Using a number
// again overwrites that destination's five values.
SettingsDocument& SettingsDocument::networkOutput(int number, std::uint16_t port, int socketType, int format,
                                                  const std::string& delimiter)
{
    const std::string prefix = "Destination" + std::to_string(number);
    set("Network", prefix + "Host", "127.0.0.1");
    set("Network", prefix + "Port", std::to_string(port));
    set("Network", prefix + "SocketType", std::to_string(socketType));
    set("Network", prefix + "Format", std::to_string(format));
    return set("Network", prefix + "Delimiter", delimiter);
}

// File outputs share the Network section with the destinations; the key prefix keeps equal numbers
// apart.
SettingsDocument& SettingsDocument::fileOutput(int number, const std::string& path, int format,
                                               const std::string& delimiter)
{
    const std::string prefix = "FileOutput" + std::to_string(number);
    set("Network", prefix + "FileName", path);
    set("Network", prefix + "Format", std::to_string(format));
    return set("Network", prefix + "Delimiter", delimiter);
}

// Writes every value as a JSON string, numbers too: a WebPort of 6161 appears as "WebPort":"6161".
// Names and values both go through jsonText, so paths and tab delimiters survive.
std::string SettingsDocument::json() const
{
    std::string out = "{\"APIVersion\":\"2\",\"Header\":{},\"Configuration\":{";
    bool firstSection = true;
    for (const auto& [section, values] : _sections) {
        out += firstSection ? "" : ",";
        firstSection = false;
        out += jsonText(section) + ":{";
        bool firstValue = true;
        for (const auto& [key, value] : values) {
            out += firstValue ? "" : ",";
            firstValue = false;
            out += jsonText(key) + ":" + jsonText(value);
        }
        out += "}";
    }
    return out + "}}";
}

// ----- numbered lines ---------------------------------------------------------------------------

std::string numberedLine(const std::string& tag, std::size_t number, std::size_t length)
{
    // The fixed text, the eight digits and the space take 14 characters, so a tag of up to 49 fits
    // whole. A longer one would be cut, and numbersOf would no longer find the number.
    char head[64];
    std::snprintf(head, sizeof(head), "e2e-%s-%08zu ", tag.c_str(), number);
    static const std::string words =
        "GET /api/v2/orders?page=3 200 user=alice latency_ms=42 upstream=10.0.3.17:8443 agent=curl/7.88 ";
    std::string line = head;
    while (line.size() < length) {
        line += words;
    }
    // Cuts the filler to the exact length but never into the head: a length of 0 still gives the
    // tag and the number.
    line.resize(std::max(length, std::strlen(head)));
    // A line must not end in a space, which a receiver might trim. Tag "pages", number 0 and
    // length 0 give "e2e-pages-00000000." with the space turned into a dot.
    while (!line.empty() && line.back() == ' ') {
        line.back() = '.';
    }
    return line;
}

// Finds the numbers wherever the marker stands in a line, so headers added on the way do not
// matter. The order of the lines and any duplicates are kept for the checks that follow. "<13>host
// e2e-pages-00000012 GET" gives 12 for the tag "pages".
std::vector<std::size_t> numbersOf(const std::string& tag, const std::vector<std::string>& lines)
{
    const std::string marker = "e2e-" + tag + "-";
    std::vector<std::size_t> numbers;
    for (const auto& line : lines) {
        const std::size_t at = line.find(marker);
        // A line cut off within the digits is skipped, as its number would be wrong.
        if (at == std::string::npos || line.size() < at + marker.size() + 8) {
            continue;
        }
        const std::string digits = line.substr(at + marker.size(), 8);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            numbers.push_back(std::stoul(digits));
        }
    }
    return numbers;
}

// The numbers from 0 to count - 1, for use as the expected list of missingFrom; a count of 3 gives
// 0, 1, 2.
std::vector<std::size_t> firstNumbers(std::size_t count)
{
    std::vector<std::size_t> numbers(count);
    for (std::size_t i = 0; i < count; ++i) {
        numbers[i] = i;
    }
    return numbers;
}

// Sorts its own copy so that equal numbers stand side by side, and reports each repeated number
// once: 4, 1, 4, 4 gives just 4.
std::vector<std::size_t> duplicatesIn(std::vector<std::size_t> numbers)
{
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::size_t> duplicates;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        if (numbers[i] == numbers[i - 1] && (duplicates.empty() || duplicates.back() != numbers[i])) {
            duplicates.push_back(numbers[i]);
        }
    }
    return duplicates;
}

// The search needs sorted numbers, hence the sorted copy; the result follows the order of
// expected. Numbers that were not expected are ignored: 2, 0, 9 against 0, 1, 2 gives 1.
std::vector<std::size_t> missingFrom(const std::vector<std::size_t>& numbers, const std::vector<std::size_t>& expected)
{
    std::vector<std::size_t> have = numbers;
    std::sort(have.begin(), have.end());
    std::vector<std::size_t> missing;
    for (const std::size_t n : expected) {
        if (!std::binary_search(have.begin(), have.end(), n)) {
            missing.push_back(n);
        }
    }
    return missing;
}

// Gives the full count but at most 20 numbers, which keeps failure messages readable when
// thousands of lines are missing.
std::string describe(const std::vector<std::size_t>& numbers)
{
    std::ostringstream text;
    text << numbers.size() << " [";
    for (std::size_t i = 0; i < numbers.size() && i < 20; ++i) {
        text << (i ? " " : "") << numbers[i];
    }
    text << (numbers.size() > 20 ? " ...]" : "]");
    return text.str();
}

// ----- log writer -------------------------------------------------------------------------------

LogWriter::LogWriter(std::string path, std::string tag, std::size_t length)
    : _path(std::move(path)), _tag(std::move(tag)), _length(length)
{
    reopen();
}

LogWriter::~LogWriter()
{
    closeFd(_fd);
}

// Opens the path anew, as a program does after log rotation. Until this call, lines go on into the
// old file even if it was renamed; afterwards they go to whatever is at the path, created if
// needed. The numbering continues across both files.
void LogWriter::reopen()
{
    closeFd(_fd);
    _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (_fd < 0) {
        throw std::runtime_error("cannot open " + _path + ": " + std::strerror(errno));
    }
}

// Builds all lines first and writes them together, continuing after short writes. Returns the
// number the next line will get. Numbers are used up before the write, so after an exception they
// are not given out again.
std::size_t LogWriter::append(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += numberedLine(_tag, _next++, _length) + "\n";
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(_fd, text.data() + done, text.size() - done);
        // A signal that interrupts the write before any byte went out is no failure; the same part
        // is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("cannot write " + _path + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return _next;
}

// ----- sending ----------------------------------------------------------------------------------

bool sendTcp(std::uint16_t port, const std::string& text)
{
    // True means that the connection was made and the kernel took all bytes, not that the receiver
    // has read them. With an empty text the connection alone decides.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    std::size_t done = 0;
    while (sent && done < text.size()) {
        // Without MSG_NOSIGNAL, a peer that has closed the connection would end the test process
        // with SIGPIPE instead of making send fail.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        sent = n > 0;
        done += sent ? static_cast<std::size_t>(n) : 0;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return sent;
}

// Sends the text as one datagram. True says only that it was handed over whole; UDP does not
// report a loss, which is why Rsyslog::start repeats its probes.
bool sendUdp(std::uint16_t port, const std::string& text)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const bool sent = fd >= 0 && ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                                          sizeof(address)) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        ::close(fd);
    }
    return sent;
}

// ----- rsyslog ----------------------------------------------------------------------------------

namespace {

// Marks the probes of start() so that messages() can leave them out. Messages sent by a test must
// not use this host name.
constexpr char probeHost[] = "e2eprobehost";

}  // namespace

Rsyslog::Rsyslog() : _dir(makeDirectory("rsyslog")), _outputPath(_dir + "/messages.json") {}

Rsyslog::~Rsyslog()
{
    stop();
}

std::string Rsyslog::program()
{
    for (const char* candidate : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

// Returns true only once both inputs have proved that they receive; otherwise _failure holds the
// reason. rsyslogd chooses the TCP port itself and reports it in a file, while the UDP port is
// picked beforehand and written into the configuration.
bool Rsyslog::start()
{
    const std::string rsyslogd = program();
    if (rsyslogd.empty()) {
        _failure = "rsyslogd is not installed (scripts/deps.sh installs it)";
        return false;
    }
    _udpPort = freeUdpPort();
    fs::create_directories(_dir + "/work");
    const std::string portFile = _dir + "/tcp.port";
    // Tabs are kept as they are so that the message text compares byte for byte.
    const std::string conf =
        "global(workDirectory=\"" + _dir + "/work\" parser.escapeControlCharacterTab=\"off\")\n"
        "module(load=\"imtcp\")\n"
        "module(load=\"imudp\")\n"
        "template(name=\"fields\" type=\"list\" option.jsonf=\"on\") {\n"
        "  property(outname=\"host\" name=\"hostname\" format=\"jsonf\")\n"
        "  property(outname=\"app\" name=\"app-name\" format=\"jsonf\")\n"
        "  property(outname=\"tag\" name=\"syslogtag\" format=\"jsonf\")\n"
        "  property(outname=\"program\" name=\"programname\" format=\"jsonf\")\n"
        "  property(outname=\"msgid\" name=\"msgid\" format=\"jsonf\")\n"
        "  property(outname=\"msg\" name=\"msg\" format=\"jsonf\")\n"
        "}\n"
        "ruleset(name=\"received\") {\n"
        "  action(type=\"omfile\" file=\"" + _outputPath + "\" template=\"fields\")\n"
        "}\n"
        "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"0\" listenPortFileName=\"" + portFile +
        "\" ruleset=\"received\")\n"
        "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + std::to_string(_udpPort) +
        "\" ruleset=\"received\")\n";
    writeFile(_dir + "/rsyslog.conf", conf);
    if (!_process.start({rsyslogd, "-n", "-f", _dir + "/rsyslog.conf", "-i", _dir + "/rsyslogd.pid"}, {}, {},
                        _dir + "/rsyslogd.out", _dir + "/rsyslogd.err")) {
        _failure = "cannot start " + rsyslogd;
        return false;
    }
    // The wait also ends when rsyslogd dies, so a bad configuration fails at once and not at the
    // time limit. The port is then still 0, which the check below catches.
    const bool listening = waitUntil([&] {
        const std::string text = readFile(portFile);
        _tcpPort = text.empty() ? 0 : static_cast<std::uint16_t>(std::atoi(text.c_str()));
        return _tcpPort != 0 || !_process.running();
    });
    if (!listening || _tcpPort == 0) {
        _failure = "rsyslogd did not report its TCP port:\n" + readFile(_dir + "/rsyslogd.err");
        return false;
    }
    // Both inputs are ready once a probe sent to each has been written out.
    const auto probed = [&](const std::string& input) {
        for (const auto& message : allMessages()) {
            // The message part starts after the tag's colon and keeps the space that follows it,
            // hence the leading space.
            if (message.host == probeHost && message.msg == " " + input) {
                return true;
            }
        }
        return false;
    };
    const std::string probe = std::string("<13>Jan  1 00:00:00 ") + probeHost + " probe: ";
    const bool ready = waitUntil([&] {
        // Only the input that has not answered gets another probe. The TCP probe ends in a newline
        // because a stream needs a mark between messages; a datagram is one message by itself.
        if (!probed("tcp")) {
            sendTcp(_tcpPort, probe + "tcp\n");
        }
        if (!probed("udp")) {
            sendUdp(_udpPort, probe + "udp");
        }
        return waitUntil([&] { return probed("tcp") && probed("udp"); }, std::chrono::milliseconds(200)) ||
               !_process.running();
    });
    if (!ready || !_process.running()) {
        _failure = "rsyslogd did not receive its probes:\n" + readFile(_dir + "/rsyslogd.err");
        return false;
    }
    return true;
}

void Rsyslog::stop()
{
    if (_process.running()) {
        _process.stop(SIGTERM);
    }
}

// Reads the whole output file again at each call, so the result always starts with the first
// message. A line that is not valid JSON is skipped, and a property missing from a line becomes an
// empty string.
std::vector<Rsyslog::Message> Rsyslog::allMessages() const
{
    std::vector<Message> messages;
    std::istringstream in(readFile(_outputPath));
    std::string line;
    while (std::getline(in, line)) {
        // getline reaches the end of the file only when the last line has no newline yet; a later
        // call reads it complete.
        if (in.eof()) {
            break;  // a line still being written
        }
        boost::property_tree::ptree tree;
        std::istringstream json(line);
        try {
            boost::property_tree::read_json(json, tree);
        } catch (const std::exception&) {
            continue;
        }
        messages.push_back({tree.get("host", ""), tree.get("app", ""), tree.get("tag", ""), tree.get("program", ""),
                            tree.get("msgid", ""), tree.get("msg", "")});
    }
    return messages;
}

std::vector<Rsyslog::Message> Rsyslog::messages() const
{
    std::vector<Message> messages = allMessages();
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [](const Message& message) { return message.host == probeHost; }),
                   messages.end());
    return messages;
}

// Each poll passes all messages received so far, not just the new ones, so the condition should
// judge the whole list and keep no count between calls.
bool Rsyslog::waitForMessages(const std::function<bool(const std::vector<Message>&)>& condition,
                              std::chrono::milliseconds limit) const
{
    return waitUntil([&] { return condition(messages()); }, limit);
}

// Compares device and inode, not names, because stat on an entry in /proc/<pid>/fd follows it to
// the open file. A file held under an earlier name is found, and a new file at the path does not
// match the old one still held. A missing path or an unreadable fd directory gives false.
bool holdsOpen(pid_t pid, const std::string& path)
{
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        return false;
    }
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat held {};
        // A descriptor closed during the walk fails the stat and is passed over.
        if (::stat(it->path().c_str(), &held) == 0 && held.st_dev == file.st_dev && held.st_ino == file.st_ino) {
            return true;
        }
    }
    return false;
}

}  // namespace EndToEnd
