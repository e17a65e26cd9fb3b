// JSON of the API: nlohmann-json, as in the tool, so that 64-bit numbers
// stay exact; members keep the order they were added in.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

using TZrJson = nlohmann::ordered_json;

// One line; bytes that are not valid UTF-8 become U+FFFD, so the text is
// always valid JSON.
inline std::string ZrJsonText(const TZrJson& json)
{
    return json.dump(-1, ' ', false, TZrJson::error_handler_t::replace);
}
