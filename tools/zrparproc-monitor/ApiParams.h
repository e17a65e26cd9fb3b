// The query parameters of the API, checked: a wrong one is answered with 400
// and a message that names it.
#pragma once

#include "StoreViews.h"

#include "HttpMessage.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class TZrBadParameter : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "group": a number from 0 to 2^64 - 1, or absent. Throws TZrBadParameter.
std::optional<std::uint64_t> ZrGroupParam(const TZrHttpRequest& request);
// "state", repeatable, each a comma-separated list of the store's states;
// sorted, without repeats. Throws TZrBadParameter.
std::vector<std::string> ZrStatesParam(const TZrHttpRequest& request);
// "page" (from 1) and "per_page" (1 to kZrMaxPageSize). Throws
// TZrBadParameter.
TZrPage ZrPageParams(const TZrHttpRequest& request);

// Decimal digits whose value is at most `max`; throws TZrBadParameter
// naming `what`.
std::uint64_t ZrParseNumber(const std::string& text, std::uint64_t max, const std::string& what);
