/*
 * Parses a request target into a percent-decoded path and a multimap of query parameters, and
 * looks up headers and parameters on a parsed request. Header names compare without regard to case
 * through TZrNoCaseLess, which is the header multimap's ordering.
 */
#include "HttpMessage.h"

#include <QByteArray>

#include <algorithm>
#include <cctype>

namespace {

// The '+' is replaced before percent-decoding, so an encoded plus stays a plus: "a+b%2B" gives "a
// b+".
std::string Decoded(std::string text, bool plusIsSpace)
{
    if (plusIsSpace)
        std::replace(text.begin(), text.end(), '+', ' ');
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

} // namespace

bool TZrNoCaseLess::operator()(const std::string& a, const std::string& b) const
{
    // Compares letter by letter after lower-casing, so "Host" and "host" are the same key.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

std::string TZrHttpRequest::Header(const std::string& name) const
{
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string TZrHttpRequest::Param(const std::string& name, std::size_t index) const
{
    // Equal keys keep their insertion order in a multimap, so index 1 of "a=1&a=2" is "2". An
    // index past the last value gives an empty string.
    auto [it, end] = params.equal_range(name);
    for (; it != end && index > 0; --index)
        ++it;
    return it == end ? std::string() : it->second;
}

bool ZrParseTarget(const std::string& target, TZrHttpRequest& request)
{
    if (target.empty() || target.front() != '/')
        return false;
    const std::size_t question = target.find('?');
    // The path is decoded without the plus rule, so "/a+b" keeps its '+'.
    request.path = Decoded(target.substr(0, question), false);
    request.params.clear();
    if (question == std::string::npos)
        return true;
    const std::string query = target.substr(question + 1);
    std::size_t at = 0;
    // The `<=` also visits an empty last piece: for "a=1&" it reads "a=1", then an empty pair at
    // the end, which is skipped. A bare "?" yields no parameters.
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(at, end - at);
        if (!pair.empty()) {
            const std::size_t equals = pair.find('=');
            // A pair without '=' gets an empty value: "x&y=2" gives ("x","") and ("y","2").
            // Repeated names are all kept.
            request.params.emplace(Decoded(pair.substr(0, equals), true), equals == std::string::npos
                                                                              ? std::string()
                                                                              : Decoded(pair.substr(equals + 1), true));
        }
        at = end + 1;
    }
    return true;
}
