// The one error type of the program: a text a person can read, and an optional HTTP status.
#pragma once
#include <stdexcept>
#include <string>

namespace corvane {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& text, int status = 0) : std::runtime_error(text), status_(status) {}
    // 0 when the error carries no HTTP status of its own (the API answers 500 then).
    int status() const noexcept { return status_; }

private:
    int status_;
};

// The operating system's own text for an errno value, unchanged ("No such file or directory").
std::string os_error_text(int err);

// Throws Error with the operating system's text for errno as it is now.
[[noreturn]] void throw_os_error(int err);

}  // namespace corvane
