#pragma once
// Program entry: the command line of the orvane executable and the one action it asks for.
//
// `ProgramEntry::run` parses the command line, builds the process's configuration object over the six
// registry layers, moves a legacy "Objective" section of the local layer into "Filter", sets up the
// console log and then takes exactly one action: the help, installing or removing the service, an
// import of a JSON or INF settings document, an export as INF or JSON (to a file or to standard
// output), the settings as JSON on standard output, removing the queue cache files, running the agent
// in the foreground (console mode) or handing the main thread to the service control manager (no
// action option at all: service mode). The import succeeds only on a real document of one of the two
// formats; the exports fail when the registry hive cannot be read, rather than show the built-in
// defaults. An export to a file (0600) carries the stored console password hash, so that the document
// restores the console; what is printed shows it as <hidden>. Every action that fails ends with exit
// code 1.
//
// Console mode runs the agent's loop on the main thread until Ctrl-C or SIGTERM; the program's main
// must have blocked the service control signals before any thread started (see WinService.h).
//
// The streams are the process's standard streams in the executable and string streams in tests; the
// agent log always writes to the process's standard error. One object serves one run on the main
// thread; everything it builds lives until run returns.
#include <iosfwd>
#include <memory>
#include <string>

#include "velto/base/common.h"

namespace boost::program_options {
class options_description;
}

namespace Orvane {

class OrvaneConfiguration;
class OrvaneService;
// Held by pointer, so that includers of this header do not parse the whole service.
struct OrvaneServiceOptions;

class ProgramEntry {
public:
    // in feeds the password prompts, out takes the help and the documents, err the messages for the
    // administrator (import results, prompts, refusals).
    ProgramEntry(std::istream& in, std::ostream& out, std::ostream& err);
    ~ProgramEntry();

    // The build's commit identifier shown in the version line ("dev" unless set).
    void setCommitId(const std::string& commitId) { _commitId = commitId; }
    // The seams of the service that console and service mode run (tests shorten the settings check).
    void setServiceOptions(OrvaneServiceOptions options);
    // The echo switch of the password prompts (empty: input is read as it comes).
    void setEchoSwitch(Velto::ConsoleEchoSwitch echoSwitch);

    // Runs the command line (argv[0] is the program) and returns the exit code: 0 on success, 1 when
    // the command line is rejected or the action failed or is not available.
    int run(int argc, const char* const argv[]);

    // The options of the command line under their six-line caption.
    static boost::program_options::options_description makeOptionsDescription();

private:
    int runActions(int argc, const char* const argv[]);
    int installService(OrvaneConfiguration& config);
    int removeService(OrvaneConfiguration& config);
    int importFile(OrvaneConfiguration& config, const std::string& path);
    int exportInf(OrvaneConfiguration& config, const std::string& path);
    int exportJson(OrvaneConfiguration& config, const std::string& path);
    int settingsToStdout(OrvaneConfiguration& config);
    int pruneCache(OrvaneConfiguration& config);
    int runConsole(OrvaneConfiguration& config, OrvaneService& service, const std::string& debugLevel);
    int runService(OrvaneConfiguration& config);

    std::istream& _in;
    std::ostream& _out;
    std::ostream& _err;
    std::string _commitId = "dev";
    Velto::ConsoleEchoSwitch _echoSwitch;
    std::unique_ptr<OrvaneServiceOptions> _serviceOptions;
};

// One run over the given streams, without an echo switch and with the commit identifier "dev"; for
// callers that drive the program in process. The second form reads prompts from standard input.
int runProgram(int argc, const char* const argv[], std::istream& in, std::ostream& out, std::ostream& err);
int runProgram(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

}  // namespace Orvane
