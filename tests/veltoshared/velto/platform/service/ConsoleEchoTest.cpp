// The terminal echo switch of the password prompts, on a pseudo-terminal.
#include <string>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "velto/platform/service/ConsoleEcho.h"

namespace {

// A pseudo-terminal pair, closed at the end.
struct PseudoTerminal {
    PseudoTerminal() { ok = ::openpty(&controller, &terminal, nullptr, nullptr, nullptr) == 0; }
    ~PseudoTerminal()
    {
        if (ok) {
            ::close(controller);
            ::close(terminal);
        }
    }
    tcflag_t localFlags() const
    {
        struct termios attributes {};
        EXPECT_EQ(::tcgetattr(terminal, &attributes), 0);
        return attributes.c_lflag;
    }

    bool ok = false;
    int controller = -1;
    int terminal = -1;
};

TEST(ConsoleEchoTest, TurnsTheTerminalEchoOffAndRestoresIt)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok);
    const tcflag_t before = pty.localFlags();
    ASSERT_NE(before & ECHO, 0u);

    const Velto::ConsoleEchoSwitch echoSwitch = Velto::Platform::terminalEchoSwitch(pty.terminal);
    ASSERT_TRUE(static_cast<bool>(echoSwitch));

    echoSwitch(false);
    const tcflag_t off = pty.localFlags();
    EXPECT_EQ(off & ECHO, 0u);
    // Only the echo changes: line editing and signals stay as they were.
    EXPECT_EQ(off & (ICANON | ISIG), before & (ICANON | ISIG));

    echoSwitch(true);
    EXPECT_EQ(pty.localFlags(), before);
    // Turning it on again without a matching "off" leaves the terminal alone.
    echoSwitch(true);
    EXPECT_EQ(pty.localFlags(), before);
}

TEST(ConsoleEchoTest, NoSwitchWithoutATerminal)
{
    OrvaneTest::TempDir dir;
    const int fd = ::open(dir.file("input.txt").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(static_cast<bool>(Velto::Platform::terminalEchoSwitch(fd)));
    ::close(fd);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_FALSE(static_cast<bool>(Velto::Platform::terminalEchoSwitch(pipeFds[0])));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

}  // namespace
