#pragma once
// Program entry: the command line of the orvane executable and the one action it asks for.
//
// `ProgramEntry::run` parses the command line, builds the process's configuration object over the six
// registry layers, moves a legacy "Objective" section of the local layer into "Filter", sets up the
// console log and then takes exactly one action: the help, an import of a JSON or INF settings
// document, an export as INF or JSON (to a file or to standard output) or the settings as JSON on
// standard output. The import succeeds only on a real document of one of the two formats; the exports
// fail when the registry hive cannot be read, rather than show the built-in defaults. Installing, removing, pruning the cache files, console mode and service mode (no
// action option at all) are refused with a message on the error stream and exit code 1 until they
// exist.
//
// The streams are the process's standard streams in the executable and string streams in tests; the
// agent log always writes to the process's standard error. One object serves one run on the main
// thread; everything it builds lives until run returns.
#include <iosfwd>
#include <string>
#include <utility>

#include <boost/program_options/options_description.hpp>

#include "velto/base/common.h"

namespace Orvane {

class OrvaneConfiguration;

class ProgramEntry {
public:
    // in feeds the password prompts, out takes the help and the documents, err the messages for the
    // administrator (import results, prompts, refusals).
    ProgramEntry(std::istream& in, std::ostream& out, std::ostream& err);

    // The build's commit identifier shown in the version line ("dev" unless set).
    void setCommitId(const std::string& commitId) { _commitId = commitId; }
    // The echo switch of the password prompts (empty: input is read as it comes).
    void setEchoSwitch(Velto::ConsoleEchoSwitch echoSwitch) { _echoSwitch = std::move(echoSwitch); }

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
    int notAvailable(const std::string& action);

    std::istream& _in;
    std::ostream& _out;
    std::ostream& _err;
    std::string _commitId = "dev";
    Velto::ConsoleEchoSwitch _echoSwitch;
};

// One run over the given streams, without an echo switch and with the commit identifier "dev"; for
// callers that drive the program in process. The second form reads prompts from standard input.
int runProgram(int argc, const char* const argv[], std::istream& in, std::ostream& out, std::ostream& err);
int runProgram(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

}  // namespace Orvane
