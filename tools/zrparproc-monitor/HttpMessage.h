// A request as the monitor's handlers see it, and their answer: plain data,
// independent of the HTTP library that carries them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Header names compare without regard to case.
struct TZrNoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct TZrHttpRequest {
    std::string method; // "GET"
    std::string target; // as sent: the path and the query
    std::string path;   // percent-decoded, without the query
    std::multimap<std::string, std::string> params;
    std::multimap<std::string, std::string, TZrNoCaseLess> headers;
    std::vector<std::string> matches; // a route's captures: [0] the whole path

    // The first value of header `name`, or empty.
    std::string Header(const std::string& name) const;
    bool HasParam(const std::string& name) const { return params.count(name) > 0; }
    std::size_t ParamCount(const std::string& name) const { return params.count(name); }
    // The `index`th value of parameter `name`, or empty.
    std::string Param(const std::string& name, std::size_t index = 0) const;
};

// Splits `target` into the decoded path and the query's parameters ("+" is
// a space in the query). False when it is not a path ("*", a full URL).
bool ZrParseTarget(const std::string& target, TZrHttpRequest& request);

using TZrHttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct TZrHttpAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
    TZrHttpHeaders headers;
};
