// The orvane executable: hands the command line to the program entry over the process's standard
// streams, with the terminal's echo switch for password prompts.
#include <cstdlib>
#include <iostream>
#include <string>

#include "orvane/OrvaneService.h"
#include "orvane/ProgramEntry.h"
#include "velto/platform/service/ConsoleEcho.h"
#include "velto/platform/service/WinService.h"

// The build's commit identifier, when the build passes one.
#ifndef ORVANE_COMMIT_ID
#define ORVANE_COMMIT_ID "dev"
#endif

int main(int argc, char* argv[])
{
    // Before any thread starts: the service controls and the console's stop arrive as signals that
    // one thread takes with sigwait, so no other thread may have them delivered.
    Velto::Platform::blockServiceControlSignals();

    Orvane::ProgramEntry entry(std::cin, std::cout, std::cerr);
    entry.setCommitId(ORVANE_COMMIT_ID);
    entry.setEchoSwitch(Velto::Platform::standardInputEchoSwitch());
    // Tests shorten the settings check (Network/CheckTime allows 600 seconds at least).
    if (const char* checkTime = std::getenv("ORVANE_CHECK_TIME"); checkTime && *checkTime) {
        Orvane::OrvaneServiceOptions options;
        options.checkTime = static_cast<std::uint32_t>(std::strtoul(checkTime, nullptr, 10));
        entry.setServiceOptions(options);
    }
    return entry.run(argc, argv);
}
