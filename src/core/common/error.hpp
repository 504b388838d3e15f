// The one error type of the program: a text a person can read, an optional HTTP status, and how the
// node API shows it.
//
// A caller's fault (bad input, a missing chat, a refused name) carries its 4xx status; an error
// without a status takes the status its route declares for failures (most routes 400, environment
// faults 500). Refusals of a request body or query are shown as the whole plain-text answer; every
// other error as {"error": <text>}, with a flag member set to true when the error carries one (so
// that a page tells such a failure by a field, not by its words). Exceptions become answers in the router (and, for a connection
// that cannot be read at all, in the server core).
#pragma once
#include <stdexcept>
#include <string>

namespace corvane {

class Error : public std::runtime_error {
public:
    enum class Form {
        json,        // {"error": <text>}
        plain_text,  // the text alone, as "text/plain; charset=utf-8"
    };

    explicit Error(const std::string& text, int status = 0, Form form = Form::json)
        : std::runtime_error(text), status_(status), form_(form) {}
    // 0 when the error carries no HTTP status of its own (the API answers 500 then).
    int status() const noexcept { return status_; }
    bool plain_text() const noexcept { return form_ == Form::plain_text; }
    // The same error, its JSON answer carrying `name`: true beside "error".
    Error with_flag(std::string name) const {
        Error out = *this;
        out.flag_ = std::move(name);
        return out;
    }
    // The flag's name; empty when there is none.
    const std::string& flag() const noexcept { return flag_; }

private:
    int status_;
    Form form_;
    std::string flag_;
};

// The operating system's own text for an errno value, unchanged ("No such file or directory").
std::string os_error_text(int err);

// Throws Error with the operating system's text for errno as it is now.
[[noreturn]] void throw_os_error(int err);

}  // namespace corvane
