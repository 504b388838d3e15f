// The Python the tests run their helper scripts with.
#pragma once
#include <filesystem>
#include <string>

namespace corvane::test {

// Debian's python3 (/usr/bin/python3, where Debian's packages live), or "python3" where it is elsewhere.
inline std::string system_python() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

}  // namespace corvane::test
