#include "core/local/chat_template.hpp"

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "core/local/program.hpp"

namespace corvane {

namespace {

// Reads {"template", "renders": [message list, ...]} on standard input and answers
// {"results": [{"text"} or {"error"}, ...]}. Its own memory is capped before Jinja2 is imported.
constexpr const char* kRenderScript = R"py(
import json, resource, sys
limit = 512 * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
from jinja2.sandbox import ImmutableSandboxedEnvironment

def tojson(value, *args, **kwargs):
    if args or kwargs:
        raise TypeError("tojson() takes exactly 1 argument (%d given)" % (1 + len(args) + len(kwargs)))
    try:
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    except Exception:
        return ""

def raise_exception(message):
    return ""

def strftime_now(format):
    return ""

request = json.loads(sys.stdin.buffer.read().decode("utf-8"))
results = []
try:
    env = ImmutableSandboxedEnvironment()
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    template = env.from_string(request["template"])
except Exception as e:
    template = None
    compile_error = str(e) or type(e).__name__
for messages in request["renders"]:
    if template is None:
        results.append({"error": compile_error})
        continue
    try:
        text = template.render(messages=messages, add_generation_prompt=True, bos_token="", eos_token="",
                               tools=None, enable_thinking=False)
        results.append({"text": text})
    except Exception as e:
        results.append({"error": str(e) or type(e).__name__})
sys.stdout.write(json.dumps({"results": results}))
)py";

constexpr const char* kPython = "/usr/bin/python3";

bool is_role_word(std::string_view line) {
    for (std::string_view word : {"user", "model", "human", "system", "assistant"}) {
        if (line.size() != word.size()) continue;
        bool same = true;
        for (size_t i = 0; i < line.size() && same; ++i) {
            char c = line[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == word[i];
        }
        if (same) return true;
    }
    return false;
}

nlohmann::json one_message(const char* role, std::string_view content) {
    return nlohmann::json::array({{{"role", role}, {"content", std::string(content)}}});
}

}  // namespace

std::vector<RenderResult> render_chat_template(std::string_view template_text,
                                               const std::vector<nlohmann::json>& message_lists) {
    std::vector<RenderResult> failed(message_lists.size(), RenderResult{std::nullopt, "the template renderer did not run"});
    nlohmann::json request = {{"template", utf8_lossy(template_text)}, {"renders", message_lists}};
    ProgramLimits limits;
    limits.input = request.dump();
    limits.max_output = 64u << 20;
    auto out = run_program_to_end({kPython, "-I", "-c", kRenderScript}, {}, std::chrono::seconds(10), limits);
    if (!out || !out->success) return failed;
    nlohmann::json answer = nlohmann::json::parse(out->out, nullptr, false);
    if (!answer.is_object() || !answer.contains("results") || !answer["results"].is_array() ||
        answer["results"].size() != message_lists.size())
        return failed;
    std::vector<RenderResult> results;
    for (const auto& item : answer["results"]) {
        RenderResult r;
        if (item.is_object() && item.contains("text") && item["text"].is_string()) r.text = item["text"].get<std::string>();
        else if (item.is_object() && item.contains("error") && item["error"].is_string()) r.error = item["error"].get<std::string>();
        else r.error = "the template renderer answered nothing";
        results.push_back(std::move(r));
    }
    return results;
}

BuiltinPrompt probe_builtin_prompt(std::string_view template_text) {
    nlohmann::json with_system = one_message("system", kSystemMarker);
    with_system.push_back({{"role", "user"}, {"content", std::string(kUserMarker)}});
    auto results = render_chat_template(template_text, {one_message("user", kUserMarker), with_system});
    return builtin_prompt_from_renderings(results[0].text.value_or(""), results[1].text.value_or(""));
}

BuiltinPrompt builtin_prompt_from_renderings(std::string_view first, std::string_view second) {
    BuiltinPrompt out;
    out.has_system_role = second.find(kSystemMarker) != std::string_view::npos;

    std::string_view prefix = first.substr(0, first.find(kUserMarker));
    std::string plain;
    int angle = 0;
    int bracket = 0;
    for (char c : prefix) {
        if (c == '<') ++angle;
        else if (c == '>' && angle > 0) --angle;
        else if (c == '[') ++bracket;
        else if (c == ']' && bracket > 0) --bracket;
        else if (angle == 0 && bracket == 0) plain += c;
    }

    for_each_line(plain, [&](std::string_view raw) {
        const std::string_view line = trim_whitespace(raw);
        if (!line.empty() && !is_role_word(line)) {
            if (!out.prompt.empty()) out.prompt += '\n';
            out.prompt += line;
        }
        return true;
    });
    return out;
}

}  // namespace corvane
