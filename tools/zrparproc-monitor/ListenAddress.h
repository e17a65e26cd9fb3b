// Where the monitor listens, and which Host headers name it.
#pragma once

#include <string>
#include <vector>

struct TZrListenAddress {
    std::string host; // an IP address as given, without brackets
    int port = 0;
    bool loopback = false; // 127.0.0.0/8 or ::1
    bool any = false;      // 0.0.0.0 or ::
};

// Parses "ADDR:PORT" or "[IPv6]:PORT"; ADDR is an IP address or
// "localhost" (127.0.0.1), PORT 0 to 65535. False with `error` set otherwise.
bool ZrParseListenAddress(const std::string& text, TZrListenAddress& address, std::string& error);

// "127.0.0.1:8080", "[::1]:8080".
std::string ZrHostAndPort(const std::string& host, int port);

// Whether a request's Host header names this server. Another site's page
// can reach a loopback server only through a name of its own that resolves
// here (DNS rebinding): so the host must be an IP address, "localhost", or a
// name in `allowed` (any case), and the port must be the one served.
bool ZrHostHeaderAllowed(const std::string& header, int port, const std::vector<std::string>& allowed);
