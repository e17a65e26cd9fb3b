// The HTTP side: the page, the JSON API under /api/, the one-time login,
// and the checks every request passes (Host header, token, read-only).
#pragma once

#include "HttpServer.h"

#include <string>
#include <vector>

class TZrAccessGuard;
class TZrMonitorDb;
class TZrStoreMetrics;
class TZrViewCache;

struct TZrServerSetup {
    int port = 0;                        // the port served (Host header check)
    std::vector<std::string> allowHosts; // names accepted besides addresses and localhost
    bool tls = false;                    // HTTPS: the cookie is sent over it only
};

// The checks, made on a request's head before its body is read and before
// any database work, the routes and the headers of every answer. The
// database is used only through `cache`, whose computations run on the
// database thread; `metrics` answer /metrics.
TZrHttpHandlers ZrMonitorHandlers(const TZrServerSetup& setup, TZrAccessGuard& guard, TZrViewCache& cache,
                                  TZrMonitorDb& db, TZrStoreMetrics& metrics);
