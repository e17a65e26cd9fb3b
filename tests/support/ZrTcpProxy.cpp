/*
 * Runs a TCP proxy on the loopback interface in a background thread that the constructor starts
 * once every setup step has succeeded. Run accepts clients, connects each to the target port, and
 * copies bytes both ways between the two sockets. It keeps the connection pairs to itself; the
 * blackhole_ and refuse_ flags and the accepted_ count are atomics shared with the test's thread.
 * The destructor writes one byte to the wake pipe so the thread's poll returns and the loop ends,
 * then joins the thread and closes the descriptors. When a setup step fails, no thread runs and
 * Port() stays 0.
 */
#include "ZrTcpProxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

int Connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// One connection: bytes each way, held while the proxy blackholes.
struct TPair {
    // -1 marks a side that is closed; a pair with either side at -1 is dropped at the end of the
    // round.
    int client = -1;
    int server = -1;
    // Bytes read from the client and not yet written to the server; toClient holds the reverse
    // direction.
    std::string toServer;
    std::string toClient;
    bool Open() const { return client >= 0 && server >= 0; }
};

// Reads what `from` has into `into`; false once it closed or failed.
bool ReadInto(int from, std::string& into)
{
    char buffer[65536];
    const ssize_t got = read(from, buffer, sizeof buffer);
    // Both 0 (the peer closed) and -1 (an error) end the pair.
    if (got <= 0)
        return false;
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
}

// Writes all of `from` to `to`, erasing each written part, and returns false on an error or a
// zero-byte write. The sockets are left blocking, so a write can wait until the peer reads.
bool Flush(int to, std::string& from)
{
    while (!from.empty()) {
        const ssize_t put = write(to, from.data(), from.size());
        if (put <= 0)
            return false;
        from.erase(0, static_cast<std::size_t>(put));
    }
    return true;
}

} // namespace

ZrTcpProxy::ZrTcpProxy(int targetPort) : targetPort_(targetPort)
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0, from the zeroed address, lets the kernel choose a free port, and getsockname then
    // reads back the one it chose.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0)
        return;
    port_ = ntohs(address.sin_port);
    // The thread starts last, after port_ and every descriptor it uses are set.
    thread_ = std::thread([this] { Run(); });
}

ZrTcpProxy::~ZrTcpProxy()
{
    if (thread_.joinable()) {
        // Only the pipe becoming readable matters to Run; the byte's value is never read.
        const char stop = 0;
        (void)!write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (const int fd : {listener_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

void ZrTcpProxy::Run()
{
    std::vector<TPair> pairs;
    for (;;) {
        // The flag is read once per round, so the descriptors polled and the processing after poll
        // follow the same setting.
        const bool held = blackhole_;
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        // The pairs polled now; one accepted below waits for the next round.
        const std::size_t polled = held ? 0 : pairs.size();
        if (!held)
            for (const TPair& p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
        // Blackholing, it still looks every 20 ms whether it is healed.
        if (poll(fds.data(), fds.size(), 20) < 0)
            continue;
        // Any event on the wake pipe, a hang-up included, ends the loop.
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Counted before the refuse check, so refused connections are counted too.
            if (client >= 0)
                ++accepted_;
            if (client >= 0 && refuse_) {
                close(client);
            } else if (client >= 0) {
                const int server = Connect(targetPort_);
                // When the target cannot be reached, the client is closed at once instead of being
                // kept as a half pair.
                if (server < 0)
                    close(client);
                else
                    pairs.push_back({client, server, {}, {}});
            }
        }
        // While blackholing, nothing is read or written. Held bytes stay in the kernel buffers and
        // in toServer and toClient, and go out once the proxy is healed.
        if (held)
            continue;
        for (std::size_t i = 0; i < polled; ++i) {
            TPair& p = pairs[i];
            const short fromClient = fds[2 + 2 * i].revents;
            const short fromServer = fds[3 + 2 * i].revents;
            bool open = true;
            // ReadInto sits left of `&& open`, so it runs even when the other direction has
            // already failed.
            if (fromClient)
                open = ReadInto(p.client, p.toServer) && open;
            if (fromServer)
                open = ReadInto(p.server, p.toClient) && open;
            // The flushes come before `open` in the expression, so held bytes are still sent after
            // one side has closed. The client is flushed only if the server flush succeeded.
            open = Flush(p.server, p.toServer) && Flush(p.client, p.toClient) && open;
            if (!open) {
                close(p.client);
                close(p.server);
                // Marking both sides -1 lets the remove_if below drop the pair.
                p.client = p.server = -1;
            }
        }
        pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [](const TPair& p) { return !p.Open(); }), pairs.end());
    }
    // Pairs still open when the loop stops are closed here.
    for (const TPair& p : pairs) {
        close(p.client);
        close(p.server);
    }
}
