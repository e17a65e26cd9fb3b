/*
 * Launches the supervisor as a child over a SOCK_SEQPACKET socketpair, then sends each request as
 * one packet and reads each event as one packet. Every call shares Fd, so Launch (or the fd
 * constructor) must come before Send, Start, Signal, StopAll, Lease or ReadEvent, and Close
 * releases it. Events that fail ZrSupervisorDecode count as a closed link.
 */
#include "SupervisorClient.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

TZrSupervisorClient::~TZrSupervisorClient()
{
    Close();
}

void TZrSupervisorClient::Close()
{
    if (Fd >= 0)
        close(Fd);
    Fd = -1;
}

bool TZrSupervisorClient::Launch(const std::vector<std::string>& argv, std::string& error)
{
    if (argv.empty()) {
        error = "no supervisor program";
        return false;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("cannot make the supervisor's socket: ") + std::strerror(errno);
        return false;
    }
    // A START of the largest size must fit in the socket's send buffer.
    const int buffer = 2 * ZrSupervisorMaxMessage;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Async-signal-safe calls only: the caller may have threads.
        const int end = pair[1] == ZrSupervisorSocketFd ? pair[1] : dup2(pair[1], ZrSupervisorSocketFd);
        // Clearing FD_CLOEXEC keeps descriptor 3 open across execv, which SOCK_CLOEXEC would
        // otherwise close; any failure, including execv returning, ends the child with status 127.
        if (end == ZrSupervisorSocketFd && fcntl(end, F_SETFD, 0) == 0)
            execv(args[0], args.data());
        _exit(127);
    }
    // Saved at once because the close calls below may overwrite errno.
    const int forkError = errno;
    // The parent drops the child's end so that the supervisor's exit shows up as end of stream on
    // pair[0].
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        error = std::string("cannot start the supervisor: ") + std::strerror(forkError);
        return false;
    }
    // Any earlier supervisor's descriptor is closed before being replaced; reaping that process
    // stays with the caller.
    Close();
    Fd = pair[0];
    Process = pid;
    return true;
}

bool TZrSupervisorClient::Send(const std::string& bytes, const int* fds, int fdCount, std::string& error)
{
    // Refused before sending, since a larger packet cannot be read whole by the other end.
    if (bytes.size() > ZrSupervisorMaxMessage) {
        error = "the request is larger than " + std::to_string(ZrSupervisorMaxMessage) + " bytes";
        return false;
    }
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Sized for ZrSupervisorStartFds descriptors; with fdCount 0, msg_control stays null and no
    // descriptors travel.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * ZrSupervisorStartFds)] = {};
    if (fdCount > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        std::memcpy(CMSG_DATA(header), fds, sizeof(int) * fdCount);
    }
    ssize_t sent;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; EINTR is retried.
    do
        sent = sendmsg(Fd, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // A short send also fails and is reported as EIO, since errno says nothing then.
    if (sent != static_cast<ssize_t>(bytes.size())) {
        error = std::string("cannot reach the supervisor: ") + std::strerror(sent < 0 ? errno : EIO);
        return false;
    }
    return true;
}

bool TZrSupervisorClient::Start(const TZrSupervisorStart& start, int stdoutFd, int stderrFd, int channelFd,
                                std::string& error)
{
    const int fds[ZrSupervisorStartFds] = {stdoutFd, stderrFd, channelFd};
    return Send(ZrSupervisorEncode(start), fds, ZrSupervisorStartFds, error);
}

bool TZrSupervisorClient::Signal(std::uint32_t taskId, int signal, std::string& error)
{
    TZrSupervisorWriter writer(TZrSupervisorMessage::Signal);
    writer.U32(taskId);
    writer.I32(signal);
    return Send(writer.Bytes, nullptr, 0, error);
}

bool TZrSupervisorClient::StopAll(std::string& error)
{
    return Send(TZrSupervisorWriter(TZrSupervisorMessage::StopAll).Bytes, nullptr, 0, error);
}

bool TZrSupervisorClient::Lease(std::uint64_t deadline, std::uint32_t graceMs, std::string& error)
{
    TZrSupervisorWriter writer(TZrSupervisorMessage::Lease);
    writer.U64(deadline);
    writer.U32(graceMs);
    return Send(writer.Bytes, nullptr, 0, error);
}

TZrSupervisorClient::TRead TZrSupervisorClient::ReadEvent(TZrSupervisorEvent& event, int timeoutMs)
{
    pollfd wait{Fd, POLLIN, 0};
    int ready;
    do
        ready = poll(&wait, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return NoEvent;
    char buffer[ZrSupervisorMaxMessage];
    ssize_t got;
    do
        got = recv(Fd, buffer, sizeof buffer, MSG_TRUNC);
    while (got < 0 && errno == EINTR);
    // got 0 is end of stream, the supervisor having closed its end.
    if (got <= 0 || got > static_cast<ssize_t>(sizeof buffer) ||
        !ZrSupervisorDecode(buffer, static_cast<std::size_t>(got), event))
        return Closed;
    return Event;
}
