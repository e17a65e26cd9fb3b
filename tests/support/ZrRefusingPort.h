// A loopback port for tests of connections that must fail.
#pragma once

// A bound TCP port on 127.0.0.1 where nothing listens: connections are
// refused at once. The port stays taken while the object lives, so no other
// program can start listening there meanwhile.
class TZrRefusingPort {
public:
    TZrRefusingPort();
    ~TZrRefusingPort();
    TZrRefusingPort(const TZrRefusingPort&) = delete;
    TZrRefusingPort& operator=(const TZrRefusingPort&) = delete;
    int Port() const { return port_; }

protected:
    // The bound socket: a subclass may listen on it.
    int fd_ = -1;
    int port_ = 0;
};
