/*
 * Parses the `--listen` value into an IP address and port, marking loopback and wildcard
 * addresses. It formats a host and port for display, and decides whether a Host header names this
 * server. A shared splitter handles "host:port" and bracketed IPv6, and inet_pton validates each
 * literal.
 */
#include "ListenAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

bool IsIpv4(const std::string& text, in_addr* out = nullptr)
{
    in_addr addr{};
    // inet_pton returns 1 only for a valid literal of that family; 0 and -1 both count as not
    // valid.
    const bool ok = inet_pton(AF_INET, text.c_str(), &addr) == 1;
    if (ok && out)
        *out = addr;
    return ok;
}

bool IsIpv6(const std::string& text, in6_addr* out = nullptr)
{
    in6_addr addr{};
    const bool ok = inet_pton(AF_INET6, text.c_str(), &addr) == 1;
    if (ok && out)
        *out = addr;
    return ok;
}

// Splits "host:port" or "[v6]:port"; the port part may be absent when
// `portOptional`. False when the form is wrong.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port, bool& bracketed)
{
    // A bracketed host ends at ']': "[::1]:80" gives host "::1" and port "80", and "[::1]x" is
    // refused.
    bracketed = !text.empty() && text[0] == '[';
    std::size_t hostEnd = 0;
    if (bracketed) {
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        hostEnd = close + 1;
    } else {
        hostEnd = text.rfind(':');
        if (hostEnd == std::string::npos)
            hostEnd = text.size();
        host = text.substr(0, hostEnd);
        if (host.find(':') != std::string::npos)
            return false; // an IPv6 address needs its brackets
    }
    // With no port part, the port comes back empty and the split still succeeds.
    if (hostEnd == text.size()) {
        port.clear();
        return true;
    }
    if (text[hostEnd] != ':')
        return false;
    port = text.substr(hostEnd + 1);
    return true;
}

// 0 to 65535 in decimal digits; -1 otherwise.
int ParsePort(const std::string& text)
{
    // Allowing at most five digits keeps stoi from overflowing. "70000" still parses, and the
    // range check below turns it into -1.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return -1;
    const int value = std::stoi(text);
    return value <= 65535 ? value : -1;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

bool ZrParseListenAddress(const std::string& text, TZrListenAddress& address, std::string& error)
{
    std::string host, port;
    bool bracketed = false;
    // A port is required here, although the splitter allows none.
    if (!SplitHostPort(text, host, port, bracketed) || port.empty()) {
        error = "--listen: \"" + text + "\" is not ADDR:PORT or [IPv6]:PORT";
        return false;
    }
    address.port = ParsePort(port);
    if (address.port < 0) {
        error = "--listen: the port \"" + port + "\" is not a number from 0 to 65535";
        return false;
    }
    if (Lower(host) == "localhost")
        host = "127.0.0.1";
    in_addr v4{};
    in6_addr v6{};
    if (!bracketed && IsIpv4(host, &v4)) {
        // Any address whose first byte is 127 counts as loopback, for example 127.1.2.3.
        address.loopback = (ntohl(v4.s_addr) >> 24) == 127;
        address.any = v4.s_addr == htonl(INADDR_ANY);
    } else if (bracketed && IsIpv6(host, &v6)) {
        address.loopback = std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
        address.any = std::memcmp(&v6, &in6addr_any, sizeof v6) == 0;
    } else {
        error = "--listen: \"" + host + "\" is not an IP address (IPv6 in brackets) or localhost";
        return false;
    }
    address.host = host;
    return true;
}

std::string ZrHostAndPort(const std::string& host, int port)
{
    // A colon marks IPv6, which gets brackets: "::1" and 8080 give "[::1]:8080".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ZrHostHeaderAllowed(const std::string& header, int port, const std::vector<std::string>& allowed)
{
    std::string host, portText;
    bool bracketed = false;
    // A header with no port is compared as port 80.
    if (header.empty() || !SplitHostPort(header, host, portText, bracketed))
        return false;
    // Without a port the browser went to the scheme's default one.
    if ((portText.empty() ? 80 : ParsePort(portText)) != port)
        return false;
    // Any bracketed IPv6 literal is accepted, not only the served address.
    if (bracketed)
        return IsIpv6(host);
    // Any IPv4 literal is accepted.
    if (IsIpv4(host))
        return true;
    const std::string name = Lower(host);
    if (name == "localhost")
        return true;
    // Allowed names match without regard to case: "Monitor.Lan" matches "monitor.lan".
    return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return Lower(a) == name; });
}
