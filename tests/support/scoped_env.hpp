// An environment variable set (or unset) for the length of a scope and restored afterwards.
#pragma once
#include <stdlib.h>

#include <optional>
#include <string>

namespace corvane::test {

class ScopedEnv {
public:
    // Sets `name` to `value`, or unsets it when `value` is nothing.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = std::string(old);
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace corvane::test

namespace corvane {
using test::ScopedEnv;
}  // namespace corvane
