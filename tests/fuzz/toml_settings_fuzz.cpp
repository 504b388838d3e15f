// The TOML settings reader as the account's files are read: config.toml, agent.toml and project.toml
// through their records, and secrets.toml; and the rewrite of an agent.toml whose old text (synced
// from another computer) keeps the keys this copy does not know. The first byte picks the file; the
// rest is its text.
//
// Properties: reading gives the record or an Error with "TOML parse error at line L, column C";
// whatever reads writes a text that reads back to the same record and writes the same text again;
// an error about secrets.toml names the file, line and column and never holds the file's text; a
// text the screen in front of toml++ refuses for a non-ASCII character is one toml++ refuses too
// (checked where toml++ can be asked: the text holds none of the characters it misjudges); an
// agent.toml rewritten over any old text reads back as exactly the agent written.
#include <fstream>
#include <regex>

#include <toml++/toml.h>

#include "core/common/error.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"
#include "core/common/text.hpp"
#include "core/record/record_io.hpp"
#include "core/record/toml_screen.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

void check_read_error(const Error& e) {
    if (std::string_view(e.what()).rfind("TOML parse error at line ", 0) != 0)
        broken("a read error without its place", e.what());
}

template <class R>
void round_trip(std::string_view text, R (*read)(std::string_view), std::string (*write)(const R&)) {
    std::optional<R> first;
    try {
        first = read(text);
    } catch (const Error& e) {
        check_read_error(e);
        return;
    }
    std::string written;
    try {
        written = write(*first);
    } catch (const Error& e) {
        // Only a whole number above what TOML holds cannot be written; that is the writer's refusal.
        if (std::string_view(e.what()) != "out-of-range value for u64 type") broken("writing failed", e.what());
        return;
    }
    std::optional<R> again;
    try {
        again = read(written);
    } catch (const Error& e) {
        broken("what was read does not read back from its own text", written + "\n" + e.what());
    }
    // NaN never equals itself, so records holding one are compared by their texts only.
    if (written.find("nan") == std::string::npos && !(*again == *first))
        broken("what was read reads back changed", written);
    if (write(*again) != written) broken("the text written changes when written again", written);
}

// The characters toml++ 3.3's non-ASCII white-space test takes to its unreachable branch: those
// in the blocks of its lookup table that have no explicit case, other than the three it names.
bool whitespace_test_unreachable(uint32_t cp) {
    return (cp >= 0xA1 && cp <= 0x499) || (cp >= 0x2C5E && cp <= 0x3057 && cp != 0x3000) ||
           (cp >= 0xFB26 && cp <= 0xFEFE);
}

// The non-ASCII characters toml++ 3.3 takes for white space, which end a value as a space does.
bool library_white_space(uint32_t cp) {
    return cp == 0xA0 || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x202F ||
           cp == 0x205F || cp == 0x2060 || cp == 0x3000 || cp == 0xFEFF || cp == 0x85 || cp == 0x2028 ||
           cp == 0x2029;
}

// Whether toml++ 3.3 can be given the text: no character its white-space test takes to its
// unreachable branch, and nothing that trips its asserts. For the asserts the screen is asked about
// the text with every non-ASCII character written as "~" (no key, digit, quote or white space, as
// toml++ reads it), or as a space where toml++ takes it for white space, so that the screen's own
// judgement of those characters is left out.
bool library_can_read(std::string_view text) {
    std::string ascii;
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const auto cp = utf8_decode(text, i);
        if (!cp) return false;  // the library refuses it itself, but the screen's place is judged here
        if (whitespace_test_unreachable(*cp)) return false;
        ascii += *cp < 0x80                     ? text.substr(start, i - start)
                 : library_white_space(*cp) ? std::string_view(" ")
                                            : std::string_view("~");
    }
    try {
        rec::screen_toml(ascii);
    } catch (const rec::ReadError&) {
        return false;
    }
    return true;
}

// The screen refuses no text for a non-ASCII character that toml++ would have read.
void screen_refuses_only_what_the_library_refuses(std::string_view text) {
    try {
        rec::screen_toml(text);
        return;
    } catch (const rec::ReadError& e) {
        if (std::string_view(e.what()).rfind("unexpected character U+", 0) != 0 || !library_can_read(text)) return;
    }
    try {
        (void)toml::parse(text);
    } catch (const toml::parse_error&) {
        return;
    }
    broken("the screen refused a text that toml++ reads", text);
}

void secrets(std::string_view text) {
    const std::string file = "/data/secrets.toml";
    Secrets first;
    try {
        first = secrets_from_toml(text, file);
    } catch (const Error& e) {
        static const std::regex shape(
            "/data/secrets\\.toml: (TOML parse error|invalid type, expected a string) at line [0-9]+, column [0-9]+");
        if (!std::regex_match(e.what(), shape)) broken("a secrets.toml error holds more than its place", e.what());
        return;
    }
    const std::string written = secrets_to_toml(first);
    Secrets again;
    try {
        again = secrets_from_toml(written, file);
    } catch (const Error& e) {
        broken("secrets do not read back from their own text", written + "\n" + e.what());
    }
    if (again != first) broken("secrets read back changed", written);
}

// An agent written over an old agent.toml of any text: the old keys it keeps never change the agent.
void rewrite_over(std::string_view old_text) {
    const std::filesystem::path file = scratch_path() / "agent.toml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(old_text.data(), static_cast<std::streamsize>(old_text.size()));
    }
    AgentSpec spec;
    spec.name = "Ann";
    spec.role = "Writes";
    try {
        write_agent_spec_file(file, spec);
    } catch (const Error& e) {
        broken("an agent could not be written over an old file", e.what());
    }
    std::ifstream in(file, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    AgentSpec again;
    try {
        again = agent_spec_from_toml(written);
    } catch (const Error& e) {
        broken("a rewritten agent.toml does not read", written + "\n" + e.what());
    }
    if (!(again == spec)) broken("a rewritten agent.toml reads as another agent", written);
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
    screen_refuses_only_what_the_library_refuses(text);
    switch (choice % 5) {
        case 0: round_trip<AppConfig>(text, app_config_from_toml, app_config_to_toml); break;
        case 1: round_trip<AgentSpec>(text, agent_spec_from_toml, agent_spec_to_toml); break;
        case 2: round_trip<ProjectSpec>(text, project_spec_from_toml, project_spec_to_toml); break;
        case 3: secrets(text); break;
        case 4: rewrite_over(text); break;
    }
}
