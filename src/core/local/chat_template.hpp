// Chat templates of GGUF models, rendered only to learn two facts about them: the system prompt a
// template inserts by itself when a conversation has none (its built-in prompt), and whether it
// renders a system message at all.
//
// Templates come from downloaded files, so they never run inside the node: Jinja2's immutable
// sandbox renders them in a separate, isolated Python process (/usr/bin/python3 -I) capped at
// 512 MiB, each template in a fresh sandbox with 10 s of its own. Many templates share one process;
// one that fails, hangs or kills its process fails alone. Blocking.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct BuiltinPrompt {
    std::string prompt;
    bool has_system_role = false;
    bool operator==(const BuiltinPrompt&) const = default;
};

// The marker contents of the probe's messages.
inline constexpr std::string_view kUserMarker = "\x01" "CVN-USER-TURN" "\x01";
inline constexpr std::string_view kSystemMarker = "\x02" "CVN-SYSTEM-PROBE" "\x02";

// Renders the template once per message list (each an array of {"role", "content"} objects) with
// add_generation_prompt true, empty bos and eos tokens, no tools and enable_thinking false, and the
// additions `tojson` (compact, one argument), `raise_exception` and `strftime_now` (both give "").
// Each result is the text, or the engine's error text.
struct RenderResult {
    std::optional<std::string> text;
    std::string error;  // when text is none
};
std::vector<RenderResult> render_chat_template(std::string_view template_text,
                                               const std::vector<nlohmann::json>& message_lists);

// render_chat_template for many templates through one renderer process: an entry per template, in
// order. When the process dies on a template, that template's renderings fail and the ones after it
// are rendered by a fresh process.
std::vector<std::vector<RenderResult>> render_chat_templates(const std::vector<std::string>& templates,
                                                             const std::vector<nlohmann::json>& message_lists);

// Renders the template with a user marker alone and with a system marker before it, and reads the
// two facts off the renderings. Never fails: a failed rendering counts as an empty text.
BuiltinPrompt probe_builtin_prompt(std::string_view template_text);

// probe_builtin_prompt for many templates through one renderer process, an entry per template.
std::vector<BuiltinPrompt> probe_builtin_prompts(const std::vector<std::string>& templates);

// The reading step alone: the built-in prompt from the first rendering (before the user marker,
// markup in angle and square brackets removed, role-word lines and empty lines dropped) and the
// system-role flag from the second.
BuiltinPrompt builtin_prompt_from_renderings(std::string_view first, std::string_view second);

}  // namespace corvane
