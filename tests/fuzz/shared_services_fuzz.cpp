// The shared model services as another computer sends its services.json, merged into this computer's
// own. The first byte picks which side is the input: the received text (against a fixed file here)
// or the file here (against a fixed received text).
//
// Properties: a merge never fails, whatever either text holds (a text that is no services file
// counts as empty, and a merge that cannot be made gives the text here back); and merging the same
// received text again into what a merge gave changes nothing.
#include <exception>
#include <string>

#include "core/team/services.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

constexpr std::string_view kHere =
    R"({"services": {"known": {"changed": 10, "removed": false, "config": {"kind": "openai_compat", "base_url": "https://api.example.com/v1", "locality": "cloud"}}, "gone": {"changed": 4, "removed": true}}})";
constexpr std::string_view kReceived =
    R"({"services": {"known": {"changed": 11, "removed": true}, "future": {"changed": 20, "config": {"kind": "future"}}}})";

std::string merged(std::string_view here, std::string_view received) {
    try {
        return merge_services(here, received);
    } catch (const std::exception& e) {
        broken("a merge of shared services failed", e.what());
    }
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
    const std::string_view here = choice % 2 == 0 ? kHere : text;
    const std::string_view received = choice % 2 == 0 ? text : kReceived;
    const std::string once = merged(here, received);
    if (merged(once, received) != once) broken("merging the same text again changed the merge", once);
}
