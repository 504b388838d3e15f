#include "core/local/program.hpp"

namespace corvane {

// The process module arrives separately; until then no helper program can be started, which every
// caller treats as "could not be started".
std::optional<ProgramOutput> run_program_to_end(const std::vector<std::string>&, const fs::path&,
                                                std::chrono::milliseconds, const ProgramLimits&) {
    return std::nullopt;
}

}  // namespace corvane
