/*
 * Answers a yes/no question through a process-wide handler when one is set, otherwise by prompting
 * on the controlling terminal, otherwise by logging and returning the proposed answer.
 * ZrSetYesOrNoHandler and ZrYesOrNo share that handler under one mutex.
 */
#include "ZrYesOrNo.h"

#include "ZrLog.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex& HandlerMutex()
{
    static std::mutex m;
    return m;
}
TZrYesOrNoHandler& Handler()
{
    static TZrYesOrNoHandler handler;
    return handler;
}

// Asks on the controlling terminal; false when there is none.
bool AskTerminal(const std::string& question, bool def, bool& answer)
{
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    std::FILE* tty = fdopen(fd, "r+");
    if (!tty) {
        ::close(fd);
        return false;
    }
    bool asked = false;
    // Prompts again after any line that does not start with y, Y, n or N; an empty line takes def.
    for (;;) {
        std::fprintf(tty, "%s %s ", question.c_str(), def ? "[Y/n]" : "[y/N]");
        std::fflush(tty);
        char line[64];
        if (!std::fgets(line, sizeof line, tty))
            break; // end of input: take the proposed answer
        const char c = line[0];
        if (c == '\n') {
            answer = def;
            asked = true;
            break;
        }
        if (c == 'y' || c == 'Y' || c == 'n' || c == 'N') {
            answer = c == 'y' || c == 'Y';
            asked = true;
            break;
        }
    }
    std::fclose(tty);
    if (!asked)
        answer = def;
    return true;
}

} // namespace

TZrYesOrNoHandler ZrSetYesOrNoHandler(TZrYesOrNoHandler handler)
{
    std::lock_guard<std::mutex> lock(HandlerMutex());
    // Hands back the previous handler, so a caller can restore it later.
    std::swap(Handler(), handler);
    return handler;
}

bool ZrYesOrNo(const std::string& question, bool def)
{
    TZrYesOrNoHandler handler;
    {
        std::lock_guard<std::mutex> lock(HandlerMutex());
        // The handler is copied under the lock and called outside it, so a handler may itself set
        // a new handler without deadlocking on the non-recursive mutex.
        handler = Handler();
    }
    if (handler)
        return handler(question, def);

    bool answer = def;
    if (AskTerminal(question, def, answer))
        return answer;
    ZrLogWriteInfo(std::string("No terminal to ask \"") + question + "\": answered " + (def ? "yes" : "no"), 3, 0);
    return def;
}
