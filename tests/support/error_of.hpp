// The text of the corvane::Error that a piece of work throws.
#pragma once
#include <functional>
#include <string>

#include "core/common/error.hpp"

namespace corvane::test {

// "(no error)" when it throws none.
inline std::string error_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// The text a piece of work gives, or the text of the corvane::Error it throws.
inline std::string text_or_error(const std::function<std::string()>& work) {
    try {
        return work();
    } catch (const Error& e) {
        return e.what();
    }
}

}  // namespace corvane::test
