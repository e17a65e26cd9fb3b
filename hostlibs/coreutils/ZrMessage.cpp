/*
 * A message is built from a pattern with %1 to %9 placeholders, and parts are added with <<. The
 * text is rendered again after each part, so str() is always current. ZrMsg_helper takes its
 * pattern from the ZrCoreUtils resource texts. ZrGetExceptionReason turns the exception being
 * handled into a message.
 */
#include "ZrMessage.h"

#include "ZrResources.h"

#include <algorithm>

TZrMessage::TZrMessage(std::string text) : pattern_(std::move(text))
{
    Render();
}

TZrMessage::TZrMessage(const char* text) : TZrMessage(std::string(text ? text : ""))
{
}

TZrMessage& TZrMessage::operator<<(const char* part)
{
    return *this << std::string(part ? part : "");
}

TZrMessage& TZrMessage::operator<<(const std::string& part)
{
    parts_.push_back(part);
    Render();
    return *this;
}

TZrMessage& TZrMessage::operator<<(const TZrMessage& part)
{
    return *this << part.str();
}

// Fills the places of the pattern from the parts given so far. Parts are
// inserted as they are: a "%1" inside a part is never replaced again.
void TZrMessage::Render()
{
    std::string out;
    out.reserve(pattern_.size() + 16);
    std::size_t used = 0;
    for (std::size_t i = 0; i < pattern_.size(); ++i) {
        const char c = pattern_[i];
        // Only one digit is read, so "%10" means the first part followed by "0". A placeholder
        // whose part has not been given yet is copied as it stands.
        if (c == '%' && i + 1 < pattern_.size() && pattern_[i + 1] >= '1' && pattern_[i + 1] <= '9') {
            const std::size_t n = static_cast<std::size_t>(pattern_[i + 1] - '0');
            if (n <= parts_.size()) {
                out += parts_[n - 1];
                used = std::max(used, n);
                ++i;
                continue;
            }
        }
        out += c;
    }
    // Parts after the highest placeholder used are added at the end, separated by spaces. For
    // example, "Error in function %1: %2" with the parts f, bad and x gives "Error in function f:
    // bad x". Parts below that placeholder that the pattern never names do not appear.
    for (std::size_t n = used; n < parts_.size(); ++n) {
        if (!out.empty() && !parts_[n].empty())
            out += ' ';
        out += parts_[n];
    }
    text_ = std::move(out);
}

TZrMessage ZrMsg_helper(const std::string& key)
{
    const std::string* text = nullptr;
    // A missing key gives an empty pattern, so the result is just the parts joined by spaces.
    return TZrMessage(LoadResString("ZrCoreUtils", key, &text) && text ? *text : std::string());
}

TZrMessage ZrGetExceptionReason()
{
    // A bare throw needs an exception that is being handled, so that case is answered first.
    if (!std::current_exception())
        return TZrMessage(std::string("no exception is being handled"));
    try {
        throw;
    } catch (const TZrMessage& m) {
        return m;
    } catch (const std::exception& e) {
        return TZrMessage(std::string(e.what()));
    } catch (...) {
        return TZrMessage(std::string("unknown exception"));
    }
}
