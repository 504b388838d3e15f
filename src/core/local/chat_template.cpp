#include "core/local/chat_template.hpp"

#include <nlohmann/json.hpp>

#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/local/program.hpp"

namespace corvane {

namespace {

// Reads {"jobs": [{"template", "renders": [message list, ...]}, ...]} on standard input and answers
// one line per job, in order and flushed as each is done: {"results": [{"text"} or {"error"}, ...]}.
// Every template gets a fresh sandbox and at most 10 s; the memory cap, set before Jinja2 is
// imported, holds for the whole process.
constexpr const char* kRenderScript = R"py(
import json, resource, signal, sys
limit = 512 * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
from jinja2.sandbox import ImmutableSandboxedEnvironment

class TimeUp(BaseException):
    pass

def time_up(signum, frame):
    raise TimeUp()

signal.signal(signal.SIGALRM, time_up)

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

def render_job(job):
    results = []
    try:
        env = ImmutableSandboxedEnvironment()
        env.filters["tojson"] = tojson
        env.globals["raise_exception"] = raise_exception
        env.globals["strftime_now"] = strftime_now
        template = env.from_string(job["template"])
    except Exception as e:
        return [{"error": str(e) or type(e).__name__} for _ in job["renders"]]
    for messages in job["renders"]:
        try:
            text = template.render(messages=messages, add_generation_prompt=True, bos_token="", eos_token="",
                                   tools=None, enable_thinking=False)
            results.append({"text": text})
        except Exception as e:
            results.append({"error": str(e) or type(e).__name__})
    return results

request = json.loads(sys.stdin.buffer.read().decode("utf-8"))
for job in request["jobs"]:
    signal.alarm(10)
    try:
        results = render_job(job)
    except TimeUp:
        results = [{"error": "rendering took longer than 10 s"} for _ in job["renders"]]
    signal.alarm(0)
    sys.stdout.write(json.dumps({"results": results}) + "\n")
    sys.stdout.flush()
)py";

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::chrono::milliseconds kRenderLimit{10'000};
constexpr const char* kNotRun = "the template renderer did not run";

// One job's answer line: a result per message list, or every one failed when the line is not one.
std::vector<RenderResult> results_of_line(std::string_view line, size_t renders) {
    nlohmann::json answer = try_parse_json_strict(line);
    if (!answer.is_object() || !answer.contains("results") || !answer["results"].is_array() ||
        answer["results"].size() != renders)
        return std::vector<RenderResult>(renders, RenderResult{std::nullopt, "the template renderer answered nothing"});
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

std::vector<std::vector<RenderResult>> render_chat_templates(const std::vector<std::string>& templates,
                                                             const std::vector<nlohmann::json>& message_lists) {
    const std::vector<RenderResult> failed(message_lists.size(), RenderResult{std::nullopt, kNotRun});
    std::vector<std::vector<RenderResult>> out(templates.size(), failed);
    // The templates still to render, by index. A child that dies or is killed leaves the answers it
    // wrote; the template it was on counts as failed and the rest go to a fresh child.
    size_t next = 0;
    while (next < templates.size()) {
        nlohmann::json jobs = nlohmann::json::array();
        for (size_t i = next; i < templates.size(); ++i)
            jobs.push_back({{"template", utf8_lossy(templates[i])}, {"renders", message_lists}});
        const size_t count = templates.size() - next;
        ProgramLimits limits;
        limits.input = nlohmann::json{{"jobs", std::move(jobs)}}.dump();
        limits.max_output = 64u << 20;
        // The script gives each template its own 10 s; this only catches a child that stops answering.
        const auto limit = kRenderLimit * static_cast<int64_t>(count) + kRenderLimit;
        auto ran = run_program_to_end({kPython, "-I", "-c", kRenderScript}, {}, limit, limits);
        if (!ran) return out;  // it cannot be started: every template counts as failed
        // Only whole lines count: a child killed while writing leaves half a line.
        std::string_view whole(ran->out);
        whole = whole.substr(0, whole.rfind('\n') == std::string_view::npos ? 0 : whole.rfind('\n') + 1);
        size_t answered = 0;
        for_each_line(whole, [&](std::string_view line) {
            if (answered == count) return false;
            out[next + answered] = results_of_line(line, message_lists.size());
            ++answered;
            return true;
        });
        // A child that ended well answered every job; one that did not spoiled only the job it was on.
        next += ran->success ? count : answered + 1;
    }
    return out;
}

std::vector<RenderResult> render_chat_template(std::string_view template_text,
                                               const std::vector<nlohmann::json>& message_lists) {
    return render_chat_templates({std::string(template_text)}, message_lists).front();
}

std::vector<BuiltinPrompt> probe_builtin_prompts(const std::vector<std::string>& templates) {
    nlohmann::json with_system = one_message("system", kSystemMarker);
    with_system.push_back({{"role", "user"}, {"content", std::string(kUserMarker)}});
    auto rendered = render_chat_templates(templates, {one_message("user", kUserMarker), with_system});
    std::vector<BuiltinPrompt> out;
    out.reserve(rendered.size());
    for (const auto& results : rendered)
        out.push_back(builtin_prompt_from_renderings(results[0].text.value_or(""), results[1].text.value_or("")));
    return out;
}

BuiltinPrompt probe_builtin_prompt(std::string_view template_text) {
    return probe_builtin_prompts({std::string(template_text)}).front();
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
