// The monitor's HTTP(S) server, on Boost.Beast: asynchronous, so a
// connection costs no thread while it waits, with a deadline over a
// request's whole head (and the TLS handshake before it) instead of a
// time-out per read, and a bound on the connections of each peer address
// and of all. Requests that pass the check are answered on a small pool of
// handler threads.
#pragma once

#include "HttpMessage.h"

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct TZrHttpLimits {
    // From a connection's start, the TLS handshake and the first request's
    // line and headers must all have come within this time; on a kept
    // connection, a request's head within it from its first byte.
    std::chrono::milliseconds headDeadline{5000};
    // How long a kept connection may wait for its next request.
    std::chrono::milliseconds keepAlive{1000};
    // Reading a body, writing an answer, the TLS goodbye.
    std::chrono::milliseconds ioTimeout{5000};
    std::size_t maxConnections = 256;
    std::size_t maxConnectionsPerAddress = 32;
    std::size_t maxHeadBytes = 16 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;
    int handlerThreads = 8;
    int ioThreads = 2;
};

struct TZrHttpHandlers {
    // Looks at a request as soon as its head has come, before its body is
    // read: an answer refuses it (the connection closes when a body was to
    // follow). Runs on the I/O threads, so it must be quick.
    std::function<std::optional<TZrHttpAnswer>(const TZrHttpRequest&)> check;
    // Answers a request that passed; runs on the handler threads. HEAD is
    // answered like GET, without the body.
    std::function<TZrHttpAnswer(TZrHttpRequest&)> handle;
    // Sent with every answer, the server's own refusals too.
    TZrHttpHeaders headers;
};

class TZrHttpServer {
public:
    explicit TZrHttpServer(const TZrHttpLimits& limits);
    ~TZrHttpServer();
    TZrHttpServer(const TZrHttpServer&) = delete;
    TZrHttpServer& operator=(const TZrHttpServer&) = delete;

    // Serves HTTPS with a context that `setUp` prepares; false when it
    // refuses. Before Listen().
    bool UseTls(const std::function<bool(SSL_CTX&)>& setUp);
    // Listens on `host` (an IP address) and `port` (0: any free one). The
    // port, or -1 with `error` set.
    int Listen(const std::string& host, int port, std::string& error);
    // Serves with `handlers` on threads of its own until Stop().
    void Start(TZrHttpHandlers handlers);
    // Stops serving and waits for the handler threads (a handler that waits
    // must see to ending soon).
    void Stop();

    struct TImpl; // the Beast side, kept out of this header

private:
    std::unique_ptr<TImpl> impl_;
};
