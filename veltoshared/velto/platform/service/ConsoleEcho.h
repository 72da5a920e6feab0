#pragma once
// The console's echo switch for password prompts: turns the echo of a terminal off while a secret is
// typed and back on afterwards (see Velto::readHiddenLine in velto/common.h).
//
// Program main takes the switch of standard input once at start (`standardInputEchoSwitch`) and
// hands it to the prompts. When standard input is not a terminal there is nothing to hide the input on: no switch is made and
// the prompts read their lines as they come, ending cleanly at the end of input.
#include "velto/base/common.h"

namespace Velto {
namespace Platform {

// The echo switch of the terminal open on descriptor fd; empty when fd is not a terminal. Turning the
// echo off remembers the terminal's settings and clears only its echo flags; turning it on restores
// what was remembered. Failures of the terminal calls are ignored (the echo then stays as it was).
ConsoleEchoSwitch terminalEchoSwitch(int fd);

// terminalEchoSwitch of standard input.
ConsoleEchoSwitch standardInputEchoSwitch();

}  // namespace Platform
}  // namespace Velto
