/*
 * Sends trace events to one replaceable sink for the whole process. A single mutex guards both
 * swapping the sink and calling it, so a sink is never called while it is being replaced.
 */
#include "ZrHostTrace.h"

#include <mutex>

namespace {
std::mutex& TraceMutex()
{
    static std::mutex m;
    return m;
}
TZrHostTraceSink& TraceSink()
{
    static TZrHostTraceSink sink;
    return sink;
}
} // namespace

TZrHostTraceSink ZrSetHostTraceSink(TZrHostTraceSink sink)
{
    std::lock_guard<std::mutex> lock(TraceMutex());
    std::swap(TraceSink(), sink);
    return sink;
}

void ZrHostTrace(const char* event)
{
    std::lock_guard<std::mutex> lock(TraceMutex());
    if (TraceSink())
        TraceSink()(event);
}
