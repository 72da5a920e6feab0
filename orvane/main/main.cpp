// The orvane executable: hands the command line to the program entry over the process's standard
// streams, with the terminal's echo switch for password prompts.
#include <iostream>

#include "orvane/ProgramEntry.h"
#include "velto/platform/ConsoleEcho.h"

// The build's commit identifier, when the build passes one.
#ifndef ORVANE_COMMIT_ID
#define ORVANE_COMMIT_ID "dev"
#endif

int main(int argc, char* argv[])
{
    Orvane::ProgramEntry entry(std::cin, std::cout, std::cerr);
    entry.setCommitId(ORVANE_COMMIT_ID);
    entry.setEchoSwitch(Velto::Platform::standardInputEchoSwitch());
    return entry.run(argc, argv);
}
