// The text of the corvane::Error that a piece of work throws, or "(no error)" when it throws none.
#pragma once
#include <functional>
#include <string>

#include "core/common/error.hpp"

namespace corvane::test {

inline std::string error_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace corvane::test
