/*
 * Reserves a free loopback TCP port without listening, so connections to it are refused; the
 * constructor learns the port the kernel picked, and the destructor releases it.
 */
#include "ZrRefusingPort.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TZrRefusingPort::TZrRefusingPort()
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 makes bind pick a free port, which getsockname writes back into addr; on any failure
    // sin_port stays 0.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        ADD_FAILURE() << "cannot bind a loopback port";
    port_ = ntohs(addr.sin_port);
}

TZrRefusingPort::~TZrRefusingPort()
{
    if (fd_ >= 0)
        close(fd_);
}
