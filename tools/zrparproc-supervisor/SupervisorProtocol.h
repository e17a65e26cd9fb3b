// The messages between the daemon and zrparproc-supervisor.
//
// One SOCK_SEQPACKET socketpair; each message is one packet of at most
// ZrSupervisorMaxMessage bytes: a 32-bit type, then the fields of that type in
// order. Numbers are native-endian (both ends run on one machine); a string is
// a 32-bit length and its bytes; a list is a 32-bit count and its strings. A
// reader never reads past the packet: a length that does not fit fails the
// whole message. A START carries three descriptors (SCM_RIGHTS): the worker's
// stdout, stderr and channel, in that order.
//
//   daemon -> supervisor
//     START   task, attempt, account, exe, argv, task file name, task file bytes,
//             environment additions ("LANG=..." only)
//     SIGNAL  task, signal (SIGTERM or SIGKILL, to the worker's process group)
//     STOPALL (kill every worker, then exit)
//     LEASE   deadline: CLOCK_BOOTTIME in nanoseconds (ZrBootTimeNs), 0 for
//             none; grace in milliseconds from SIGTERM to SIGKILL
//   supervisor -> daemon
//     STARTED task, attempt, pid
//     REFUSED task, attempt, reason, fault (the errno when the computer is
//             at fault, ComputerFault.h; 0 when the task is)
//     EXITED  task, attempt, wait status
//     LEASEEXPIRED (every worker is being stopped)
//     LEASESTOPPED (that stop is through: nothing it was for is left)
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

constexpr int ZrSupervisorSocketFd = 3;                    // the supervisor's end of the socketpair
constexpr std::size_t ZrSupervisorMaxMessage = 128 * 1024; // bytes in one packet
constexpr std::uint32_t ZrSupervisorMaxListItems = 1024;   // argv, environment additions
constexpr int ZrSupervisorStartFds = 3;                    // stdout, stderr, channel
constexpr std::uint32_t ZrSupervisorMaxGraceMs = 3600000;  // the longest grace a LEASE may ask for
// The reason of a START refused because the run lease passed (or its stop is
// under way): the daemon's fault, not the task's.
constexpr char ZrSupervisorLeaseRefusal[] = "the run lease has expired";

// The clock of the run lease on both ends; it keeps counting through a
// suspend.
inline std::uint64_t ZrBootTimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

enum class TZrSupervisorMessage : std::uint32_t {
    Start = 1,
    Signal = 2,
    StopAll = 3,
    Lease = 4,
    Started = 101,
    Refused = 102,
    Exited = 103,
    LeaseExpired = 104,
    LeaseStopped = 105,
};

class TZrSupervisorWriter {
public:
    explicit TZrSupervisorWriter(TZrSupervisorMessage type) { U32(static_cast<std::uint32_t>(type)); }
    void U32(std::uint32_t value) { Raw(&value, sizeof value); }
    void I32(std::int32_t value) { Raw(&value, sizeof value); }
    void U64(std::uint64_t value) { Raw(&value, sizeof value); }
    void Str(const std::string& text)
    {
        U32(static_cast<std::uint32_t>(text.size()));
        Bytes.append(text);
    }
    void List(const std::vector<std::string>& items)
    {
        U32(static_cast<std::uint32_t>(items.size()));
        for (const std::string& item : items)
            Str(item);
    }
    std::string Bytes;

private:
    void Raw(const void* data, std::size_t size) { Bytes.append(static_cast<const char*>(data), size); }
};

// Reads fields in order; after the first field that does not fit, every read
// gives zero or empty and Ok() is false.
class TZrSupervisorReader {
public:
    TZrSupervisorReader(const char* data, std::size_t size) : Next(data), Left(size) {}
    std::uint32_t U32() { return Number<std::uint32_t>(); }
    std::int32_t I32() { return Number<std::int32_t>(); }
    std::uint64_t U64() { return Number<std::uint64_t>(); }
    std::string Str()
    {
        const std::uint32_t size = U32();
        if (!Fits(size))
            return {};
        std::string text(Next, size);
        Skip(size);
        return text;
    }
    std::vector<std::string> List()
    {
        const std::uint32_t count = U32();
        std::vector<std::string> items;
        if (count > ZrSupervisorMaxListItems)
            Good = false;
        for (std::uint32_t i = 0; Good && i < count; ++i)
            items.push_back(Str());
        return Good ? items : std::vector<std::string>();
    }
    // Every field read and nothing left over.
    bool Ok() const { return Good && Left == 0; }

private:
    template <typename T> T Number()
    {
        T value{};
        if (Fits(sizeof value)) {
            std::memcpy(&value, Next, sizeof value);
            Skip(sizeof value);
        }
        return value;
    }
    bool Fits(std::size_t size)
    {
        Good = Good && size <= Left;
        return Good;
    }
    void Skip(std::size_t size)
    {
        Next += size;
        Left -= size;
    }
    const char* Next;
    std::size_t Left;
    bool Good = true;
};

struct TZrSupervisorStart {
    std::uint32_t taskId = 0;
    std::uint32_t attempt = 0;
    std::string account;
    std::string exe;
    std::vector<std::string> argv;
    std::string taskFileName;
    std::string taskFile;
    std::vector<std::string> environment; // additions, "NAME=value"
};

inline std::string ZrSupervisorEncode(const TZrSupervisorStart& start)
{
    TZrSupervisorWriter writer(TZrSupervisorMessage::Start);
    writer.U32(start.taskId);
    writer.U32(start.attempt);
    writer.Str(start.account);
    writer.Str(start.exe);
    writer.List(start.argv);
    writer.Str(start.taskFileName);
    writer.Str(start.taskFile);
    writer.List(start.environment);
    return writer.Bytes;
}

// The fields after the type.
inline bool ZrSupervisorDecode(TZrSupervisorReader& reader, TZrSupervisorStart& start)
{
    start.taskId = reader.U32();
    start.attempt = reader.U32();
    start.account = reader.Str();
    start.exe = reader.Str();
    start.argv = reader.List();
    start.taskFileName = reader.Str();
    start.taskFile = reader.Str();
    start.environment = reader.List();
    return reader.Ok();
}

// What the supervisor reports; the fields that its type carries are set.
struct TZrSupervisorEvent {
    TZrSupervisorMessage type = TZrSupervisorMessage::Refused;
    std::uint32_t taskId = 0;
    std::uint32_t attempt = 0;
    std::int32_t pid = 0;    // Started
    std::int32_t status = 0; // Exited: the wait status
    std::string reason;      // Refused
    std::int32_t fault = 0;  // Refused: the errno of a computer fault, or 0
};

inline std::string ZrSupervisorEncode(const TZrSupervisorEvent& event)
{
    TZrSupervisorWriter writer(event.type);
    if (event.type == TZrSupervisorMessage::LeaseExpired || event.type == TZrSupervisorMessage::LeaseStopped)
        return writer.Bytes;
    writer.U32(event.taskId);
    writer.U32(event.attempt);
    if (event.type == TZrSupervisorMessage::Started)
        writer.I32(event.pid);
    else if (event.type == TZrSupervisorMessage::Exited)
        writer.I32(event.status);
    else {
        writer.Str(event.reason);
        writer.I32(event.fault);
    }
    return writer.Bytes;
}

inline bool ZrSupervisorDecode(const char* data, std::size_t size, TZrSupervisorEvent& event)
{
    TZrSupervisorReader reader(data, size);
    event = {};
    event.type = static_cast<TZrSupervisorMessage>(reader.U32());
    switch (event.type) {
    case TZrSupervisorMessage::LeaseExpired:
    case TZrSupervisorMessage::LeaseStopped:
        return reader.Ok();
    case TZrSupervisorMessage::Started:
    case TZrSupervisorMessage::Refused:
    case TZrSupervisorMessage::Exited:
        break;
    default:
        return false;
    }
    event.taskId = reader.U32();
    event.attempt = reader.U32();
    if (event.type == TZrSupervisorMessage::Started)
        event.pid = reader.I32();
    else if (event.type == TZrSupervisorMessage::Exited)
        event.status = reader.I32();
    else {
        event.reason = reader.Str();
        event.fault = reader.I32();
    }
    return reader.Ok();
}
