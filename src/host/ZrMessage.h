// User-facing messages of the core utility library.
#pragma once

#include "ZrCoreExport.h"

#include <exception>
#include <string>
#include <vector>

// A message: a text with numbered places %1 to %9, filled in turn by
// operator<<. A part appended after every place is filled follows the text
// after one blank (no blank when the text so far is empty). Thrown as the
// exception of failures a user is to see; what() gives the text.
class ZRCOREUTILS_EXPORT TZrMessage : public std::exception {
public:
    TZrMessage() = default;
    explicit TZrMessage(std::string text);
    explicit TZrMessage(const char* text);

    TZrMessage& operator<<(const char* part);
    TZrMessage& operator<<(const std::string& part);
    TZrMessage& operator<<(const TZrMessage& part);

    // The text with every given part in place.
    const char* c_str() const noexcept { return text_.c_str(); }
    const std::string& str() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    void Render();

    std::string pattern_;
    std::vector<std::string> parts_;
    std::string text_;
};

// The message of the core library's own text `key` (an empty message when it
// has none).
ZRCOREUTILS_EXPORT TZrMessage ZrMsg_helper(const std::string& key);

// Inside a catch block: a message stating the reason of the exception being
// handled (its text for a TZrMessage or std::exception).
ZRCOREUTILS_EXPORT TZrMessage ZrGetExceptionReason();
