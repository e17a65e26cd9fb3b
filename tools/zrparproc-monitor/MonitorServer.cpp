#include "MonitorServer.h"

#include "AccessToken.h"
#include "ApiParams.h"
#include "ComputerViews.h"
#include "ListenAddress.h"
#include "MonitorAssets.h"
#include "MonitorDb.h"
#include "StoreMetrics.h"
#include "StoreViews.h"
#include "ViewCache.h"

#include <limits>
#include <regex>

namespace {

using Request = TZrHttpRequest;
using Response = TZrHttpAnswer;

// Sent with every answer. The page loads its own script and style only, the
// API is never framed or read by another origin, and nothing is cached.
const TZrHttpHeaders kSecurityHeaders = {
    {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                                "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
};

const char kJson[] = "application/json; charset=utf-8";

bool IsApi(const Request& request)
{
    return request.path.compare(0, 5, "/api/") == 0 || request.path == "/api";
}

void Reply(Response& response, const TZrApiAnswer& answer)
{
    response.status = answer.status;
    response.contentType = kJson;
    response.body = answer.body;
}

// A refusal: JSON for the API, plain text for the page.
void Refuse(const Request& request, Response& response, int status, const std::string& code, const std::string& message)
{
    if (IsApi(request)) {
        Reply(response, ZrApiError(status, code, message));
    } else {
        response.status = status;
        response.contentType = "text/plain; charset=utf-8";
        response.body = message + "\n";
    }
}

// Refuses a request from its head alone, or lets it through (nullopt).
std::optional<Response> Check(const Request& request, const TZrServerSetup& setup, const TZrAccessGuard& guard)
{
    Response response;
    if (!ZrHostHeaderAllowed(request.Header("Host"), setup.port, setup.allowHosts)) {
        Refuse(request, response, 403, "host_not_allowed",
               "this monitor answers only to its address, localhost or a name given with --allow-host");
        return response;
    }
    // Another site's page may send requests, but never with the data of
    // this one: fetches from other sites are refused outright.
    if (IsApi(request) && request.Header("Sec-Fetch-Site") == "cross-site") {
        Refuse(request, response, 403, "cross_site", "requests from other sites are refused");
        return response;
    }
    if (request.path != "/login" && !guard.Admits(request.Header("Cookie"), request.Header("Authorization"))) {
        Refuse(request, response, 401, "token_required",
               "this monitor needs its access token: open the login URL it printed at start, or send "
               "\"Authorization: Bearer TOKEN\"");
        return response;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        response.headers.emplace_back("Allow", "GET, HEAD");
        Refuse(request, response, 405, "read_only", "the monitor only shows: GET and HEAD are its only methods");
        return response;
    }
    return std::nullopt;
}

// Runs `handler`, turning a wrong parameter into 400.
template <class Handler> auto Api(Handler handler)
{
    return [handler](const Request& request, Response& response) {
        try {
            Reply(response, handler(request));
        } catch (const TZrBadParameter& e) {
            Reply(response, ZrApiError(400, "bad_parameter", e.what()));
        }
    };
}

std::string PageKey(const TZrPage& page)
{
    return std::to_string(page.number) + "/" + std::to_string(page.size);
}

void ServeAsset(const std::string& path, Response& response)
{
    const TZrMonitorAsset* asset = ZrMonitorAsset(path);
    if (!asset) {
        response.status = 404;
        response.contentType = "text/plain; charset=utf-8";
        response.body = "not found\n";
        return;
    }
    response.contentType = asset->contentType;
    response.body.assign(asset->data, asset->size);
}

using THandler = std::function<void(const Request&, Response&)>;

// The routes in order: the first whose pattern matches the whole path
// answers; its captures are the request's matches.
class TRoutes {
public:
    void Get(const std::string& pattern, THandler handler) { routes_.push_back({std::regex(pattern), handler}); }

    Response Answer(Request& request) const
    {
        Response response;
        for (const auto& [pattern, handler] : routes_) {
            std::smatch m;
            if (std::regex_match(request.path, m, pattern)) {
                request.matches.assign(m.begin(), m.end());
                handler(request, response);
                return response;
            }
        }
        response.status = 404;
        response.contentType = "text/plain; charset=utf-8";
        response.body = "not found\n";
        return response;
    }

private:
    std::vector<std::pair<std::regex, THandler>> routes_;
};

} // namespace

TZrHttpHandlers ZrMonitorHandlers(const TZrServerSetup& setup, TZrAccessGuard& guard, TZrViewCache& cache,
                                  TZrMonitorDb& db, TZrStoreMetrics& metrics)
{
    auto routes = std::make_shared<TRoutes>();
    TRoutes& server = *routes;

    server.Get("/api/computers",
               Api([&](const Request&) { return cache.Get("computers", [&db] { return ZrComputersView(db); }); }));
    // A name may hold any character (decoded from the path), "/" and line
    // breaks too.
    server.Get(R"(/api/computers/([\s\S]+))", Api([&](const Request& request) {
                   const std::string name = request.matches[1];
                   return cache.Get("computer " + name, [&db, name] { return ZrComputerView(db, name); });
               }));
    server.Get("/api/tasks", Api([&](const Request& request) {
                   const std::optional<std::uint64_t> group = ZrGroupParam(request);
                   const std::vector<std::string> states = ZrStatesParam(request);
                   const TZrPage page = ZrPageParams(request);
                   std::string key = "tasks " + (group ? std::to_string(*group) : "-") + " ";
                   for (const std::string& s : states)
                       key += s + ",";
                   key += " " + PageKey(page);
                   return cache.Get(key, [&db, group, states, page] { return ZrTasksView(db, group, states, page); });
               }));
    server.Get(R"(/api/tasks/(\d+))", Api([&](const Request& request) {
                   const auto id = static_cast<unsigned int>(
                       ZrParseNumber(request.matches[1], std::numeric_limits<unsigned int>::max(), "task ID"));
                   return cache.Get("task " + std::to_string(id), [&db, id] { return ZrTaskView(db, id); });
               }));
    server.Get("/api/groups", Api([&](const Request& request) {
                   const TZrPage page = ZrPageParams(request);
                   return cache.Get("groups " + PageKey(page), [&db, page] { return ZrGroupsView(db, page); });
               }));
    server.Get(R"(/api/groups/(\d+))", Api([&](const Request& request) {
                   const std::uint64_t group =
                       ZrParseNumber(request.matches[1], std::numeric_limits<std::uint64_t>::max(), "group");
                   const TZrPage page = ZrPageParams(request);
                   return cache.Get("group " + std::to_string(group) + " " + PageKey(page),
                                    [&db, group, page] { return ZrGroupView(db, group, page); });
               }));
    server.Get(R"(/api(/.*)?)", [](const Request&, Response& response) {
        Reply(response, ZrApiError(404, "not_found", "no such API: see docs/monitor.md"));
    });

    // Concurrent scrapes share one refresh (the cache), and the metrics are
    // read from the store at most once a second whatever the cache's age.
    server.Get("/metrics", [&cache, &db, &metrics](const Request&, Response& response) {
        const TZrApiAnswer answer = cache.Get("metrics", [&db, &metrics] { return metrics.Answer(db); });
        response.status = answer.status;
        response.contentType = answer.status == 200 ? kZrMetricsContentType : "text/plain; charset=utf-8";
        response.body = answer.body;
    });

    // The one-time URL printed at start sets the token as a cookie that no
    // script can read, no other site's request carries and, with TLS, no
    // browser sends in clear text.
    const std::string cookieFlags =
        setup.tls ? "; Path=/; HttpOnly; SameSite=Strict; Secure" : "; Path=/; HttpOnly; SameSite=Strict";
    server.Get("/login", [&guard, cookieFlags](const Request& request, Response& response) {
        if (guard.Enabled()) {
            if (!guard.SpendLoginCode(request.Param("code"))) {
                Refuse(request, response, 401, "login_spent",
                       "this login URL is wrong or was used already: restart the monitor for a new one, or send "
                       "\"Authorization: Bearer TOKEN\"");
                return;
            }
            response.headers.emplace_back("Set-Cookie", guard.CookieName() + "=" + guard.Token() + cookieFlags);
        }
        response.status = 303;
        response.headers.emplace_back("Location", "/");
    });
    server.Get("/", [](const Request&, Response& response) { ServeAsset("/index.html", response); });
    // A task's and a computer's own pages, which a link or a reload brings
    // back to: their scripts read the ID or name from the path.
    server.Get(R"(/tasks/\d+)", [](const Request&, Response& response) { ServeAsset("/task.html", response); });
    server.Get(R"(/computers/[\s\S]+)",
               [](const Request&, Response& response) { ServeAsset("/computer.html", response); });
    server.Get(R"(/[^/]*)", [](const Request& request, Response& response) { ServeAsset(request.path, response); });

    TZrHttpHandlers handlers;
    handlers.check = [setup, &guard](const Request& request) { return Check(request, setup, guard); };
    handlers.handle = [routes](Request& request) { return routes->Answer(request); };
    handlers.headers = kSecurityHeaders;
    return handlers;
}
