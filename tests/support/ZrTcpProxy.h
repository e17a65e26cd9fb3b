// A TCP proxy on 127.0.0.1 for tests that cut a program off from a server
// without closing anything: while it blackholes, it accepts connections and
// forwards nothing in either direction, as a network that drops every packet
// would; healed, it forwards again what it held back.
#pragma once

#include <atomic>
#include <thread>

class ZrTcpProxy {
public:
    // Forwards 127.0.0.1:Port() to 127.0.0.1:`targetPort`.
    explicit ZrTcpProxy(int targetPort);
    ~ZrTcpProxy();
    ZrTcpProxy(const ZrTcpProxy&) = delete;
    ZrTcpProxy& operator=(const ZrTcpProxy&) = delete;

    int Port() const { return port_; }
    void Blackhole(bool on) { blackhole_ = on; }
    void Refuse(bool on) { refuse_ = on; }
    // Connections accepted so far, refused ones too.
    int Accepted() const { return accepted_; }

private:
    void Run();

    int targetPort_;
    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> blackhole_{false};
    std::atomic<bool> refuse_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};
