#include "PasswordInput.h"

#include "ToolError.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMaxPassword = 4096;

// The terminal's settings while echo is off, for the signal handler to put
// back: a Ctrl-C at the prompt must not leave a terminal that echoes nothing.
termios g_savedTerminal;

extern "C" void RestoreTerminalAndDie(int signal)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// One line of standard input without its line feed; false at the end of
// input before any byte. Stops reading past kMaxPassword + 1 bytes.
bool ReadLine(std::string& line)
{
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::getchar()) != EOF) {
        any = true;
        if (c == '\n')
            break;
        line += static_cast<char>(c);
        if (line.size() > kMaxPassword)
            break;
    }
    return any;
}

class TEchoOff {
public:
    TEchoOff()
    {
        if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0)
            return;
        termios quiet = g_savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        struct sigaction action {};
        action.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&action.sa_mask);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaction(s, &action, nullptr);
        // TCSANOW, not TCSAFLUSH: what was typed ahead is kept.
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    ~TEchoOff()
    {
        if (active_)
            tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            std::signal(s, SIG_DFL);
    }
    TEchoOff(const TEchoOff&) = delete;
    TEchoOff& operator=(const TEchoOff&) = delete;

private:
    bool active_ = false;
};

std::string Ask(const char* prompt)
{
    TEchoOff quiet;
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    std::string line;
    ReadLine(line);
    return line;
}

void Check(const std::string& password)
{
    if (password.empty())
        throw TZrUsageError("no password given");
    if (password.size() > kMaxPassword)
        throw TZrUsageError("the password is longer than " + std::to_string(kMaxPassword) + " bytes");
    if (password.find('\0') != std::string::npos)
        throw TZrUsageError("the password holds a NUL byte, which the password file cannot keep");
}

} // namespace

std::string ZrReadPasswordLine()
{
    std::string line;
    ReadLine(line);
    Check(line);
    return line;
}

std::string ZrReadNewPassword()
{
    if (!isatty(STDIN_FILENO))
        return ZrReadPasswordLine();
    const std::string first = Ask("New database password: ");
    Check(first);
    if (Ask("Repeat it: ") != first)
        throw TZrUsageError("the two passwords differ");
    return first;
}
