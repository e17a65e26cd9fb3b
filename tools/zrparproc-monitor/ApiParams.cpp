/*
 * Turns query parameters into checked numbers, state lists and page settings. A wrong one throws
 * TZrBadParameter with a message that names the parameter and shows the value, cut by Shown to 40
 * characters. ZrParseNumber is the digit check behind group, page and per_page.
 */
#include "ApiParams.h"

#include <ZrParProcTaskStates.h>

#include <algorithm>
#include <limits>
#include <sstream>

namespace {

std::string StateList()
{
    std::string list;
    for (const TZrParProcTaskStateInfo& s : ZrParProcTaskStates)
        list += std::string(list.empty() ? "" : ", ") + s.Name;
    return list;
}

// The printable form of a value in a message: the page shows it as text,
// but a long one is cut.
std::string Shown(const std::string& value)
{
    return "\"" + (value.size() > 40 ? value.substr(0, 40) + "..." : value) + "\"";
}

} // namespace

std::uint64_t ZrParseNumber(const std::string& text, std::uint64_t max, const std::string& what)
{
    // At most 20 digits, the length of 2^64 - 1. Signs, spaces and empty text fail here.
    const bool digits = !text.empty() && text.size() <= 20 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t value = 0;
    bool fits = digits;
    for (std::size_t i = 0; fits && i < text.size(); ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Checks that value * 10 + digit stays within max before computing it, so nothing wraps.
        // With max 1000000000, "1000000001" fails at its last digit because 100000000 > 999999999
        // / 10 = 99999999.
        fits = value <= (max - digit) / 10;
        value = value * 10 + digit;
    }
    if (!fits)
        throw TZrBadParameter(what + ": " + Shown(text) + " is not a number from 0 to " + std::to_string(max));
    return value;
}

std::optional<std::uint64_t> ZrGroupParam(const TZrHttpRequest& request)
{
    // An empty "group=" is treated as absent, not as an error.
    if (!request.HasParam("group") || request.Param("group").empty())
        return std::nullopt;
    return ZrParseNumber(request.Param("group"), std::numeric_limits<std::uint64_t>::max(), "group");
}

std::vector<std::string> ZrStatesParam(const TZrHttpRequest& request)
{
    std::vector<std::string> states;
    const std::size_t count = request.ParamCount("state");
    for (std::size_t i = 0; i < count; ++i) {
        std::stringstream list(request.Param("state", i));
        // Splits each occurrence at commas, and empty items such as those from ",," are skipped.
        // "state=running,running&state=ended" ends as ended, running once each after the sort and
        // unique below.
        for (std::string state; std::getline(list, state, ',');) {
            if (state.empty())
                continue;
            if (ZrParProcWaitState(state) == TZrParProcTask::Unknown)
                throw TZrBadParameter("state: " + Shown(state) + " is not a state; the states are: " + StateList());
            states.push_back(state);
        }
    }
    std::sort(states.begin(), states.end());
    states.erase(std::unique(states.begin(), states.end()), states.end());
    return states;
}

TZrPage ZrPageParams(const TZrHttpRequest& request)
{
    TZrPage page;
    if (request.HasParam("page"))
        page.number = static_cast<long long>(ZrParseNumber(request.Param("page"), 1000000000, "page"));
    // "page=0" passes the parse but is refused here. Without "page", the TZrPage default is
    // checked the same way.
    if (page.number < 1)
        throw TZrBadParameter("page: pages count from 1");
    if (request.HasParam("per_page"))
        page.size = static_cast<int>(ZrParseNumber(request.Param("per_page"), kZrMaxPageSize, "per_page"));
    if (page.size < 1)
        throw TZrBadParameter("per_page: from 1 to " + std::to_string(kZrMaxPageSize));
    return page;
}
