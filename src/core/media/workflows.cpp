/*
 * Keeps the starter workflow texts, puts them into the workflows folder and reads that folder back
 * as a list. Listing goes file by file: the name comes from the file name, the placeholders from
 * the raw text through workflow_placeholders, and the description from the parsed JSON, so a text
 * that does not parse still shows its placeholders. No state is held between calls, so an edited
 * file shows at the next listing.
 */
#include "core/media/workflows.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

// A reference such as ["4", 1] names a node by its key and one of its outputs, so a node that gets
// another key needs each reference to it changed too. Number placeholders stand bare and become
// JSON numbers once filled; {{prompt}}, {{negative}} and {{ckpt}} stand inside quotes, so what is
// put there has to be valid within a JSON string.
constexpr std::string_view kImage = R"cvn({
  "_description": "Text to image, SDXL/SD1.5 style checkpoint. Placeholders: prompt, negative, width, height, steps, cfg, seed, ckpt.",
  "3": {"class_type": "KSampler", "inputs": {"seed": {{seed}}, "steps": {{steps}}, "cfg": {{cfg}}, "sampler_name": "euler", "scheduler": "normal", "denoise": 1, "model": ["4", 0], "positive": ["6", 0], "negative": ["7", 0], "latent_image": ["5", 0]}},
  "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "{{ckpt}}"}},
  "5": {"class_type": "EmptyLatentImage", "inputs": {"width": {{width}}, "height": {{height}}, "batch_size": 1}},
  "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "{{prompt}}", "clip": ["4", 1]}},
  "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "{{negative}}", "clip": ["4", 1]}},
  "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
  "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "cvn", "images": ["8", 0]}}
})cvn";

// The model runs from node 40 through 50 and 51 into the sampler. The negative side is node 14's
// own output zeroed by node 44, and cfg is fixed, so this text has neither a negative nor a cfg
// placeholder. The checkpoint name is fixed in node 40 as well and has to match the file on disk.
constexpr std::string_view kMusic = R"cvn({
  "_description": "Music with ACE-Step 1 (ComfyUI native nodes). Placeholders: tags (style words), lyrics, seconds, seed, steps. Checkpoint file ace_step_v1_3.5b.safetensors in models/checkpoints. Node names follow ComfyUI's ACE-Step example; if your ComfyUI reports an unknown node, export its ACE-Step template in API format and replace this file.",
  "40": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "ace_step_v1_3.5b.safetensors"}},
  "14": {"class_type": "TextEncodeAceStepAudio", "inputs": {"tags": "{{tags}}", "lyrics": "{{lyrics}}", "lyrics_strength": 0.99, "clip": ["40", 1]}},
  "44": {"class_type": "ConditioningZeroOut", "inputs": {"conditioning": ["14", 0]}},
  "17": {"class_type": "EmptyAceStepLatentAudio", "inputs": {"seconds": {{seconds}}, "batch_size": 1}},
  "52": {"class_type": "LatentOperationTonemapReinhard", "inputs": {"multiplier": 1.0}},
  "50": {"class_type": "LatentApplyOperationCFG", "inputs": {"model": ["40", 0], "operation": ["52", 0]}},
  "51": {"class_type": "ModelSamplingSD3", "inputs": {"shift": 5.0, "model": ["50", 0]}},
  "3": {"class_type": "KSampler", "inputs": {"seed": {{seed}}, "steps": {{steps}}, "cfg": 5.0, "sampler_name": "euler", "scheduler": "simple", "denoise": 1.0, "model": ["51", 0], "positive": ["14", 0], "negative": ["44", 0], "latent_image": ["17", 0]}},
  "18": {"class_type": "VAEDecodeAudio", "inputs": {"samples": ["3", 0], "vae": ["40", 2]}},
  "59": {"class_type": "SaveAudio", "inputs": {"filename_prefix": "audio/cvn", "audio": ["18", 0]}}
})cvn";

// The double braces in this text never show up as placeholders, because the listing takes files
// ending in ".json" and this one is written as README.md.
constexpr std::string_view kReadme = R"cvn(# Workflows

Each `.json` here is a ComfyUI workflow in **API format** (in ComfyUI: Workflow → Export (API)).
Put `{{placeholders}}` where the agent should fill values; the placeholder names become the tool's
inputs. Known defaults: seed, negative, width, height, steps, cfg, ckpt, seconds, lyrics, tags, prompt.
An optional top-level `"_description"` string is shown to agents.

Agents call them as `builtin__media__run` with `{"workflow": "<file name without .json>", "inputs": {...}}`.
`image.json` and `music.json` are the shorthands behind `builtin__media__image` and `builtin__media__music`.
Video: export your Wan or LTX workflow in API format as `video.json` with a `{{prompt}}` placeholder and
the agent gets `builtin__media__video`.
)cvn";

}  // namespace

std::string_view starter_image_workflow() { return kImage; }
std::string_view starter_music_workflow() { return kMusic; }
std::string_view starter_workflows_readme() { return kReadme; }

fs::path workflows_dir(const AppPaths& paths) { return paths.data_dir / "workflows"; }

void write_default_workflows(const AppPaths& paths) {
    const fs::path folder = workflows_dir(paths);
    std::error_code ec;
    fs::create_directories(folder, ec);  // a failure leaves the starter files missing
    const std::pair<const char*, std::string_view> starters[] = {
        {"image.json", kImage}, {"music.json", kMusic}, {"README.md", kReadme}};
    for (const auto& [name, text] : starters) {
        const fs::path file = folder / name;
        std::error_code missing;
        // The link itself is looked at, not its target, so a dangling link counts as present and
        // is left alone. A failure other than a missing path gives a type other than not_found and
        // also skips the file.
        if (fs::symlink_status(file, missing).type() != fs::file_type::not_found) continue;
        // Caught inside the loop, so that one file that cannot be written does not keep the next
        // from being tried.
        try {
            write_file_atomic(file, text);
        } catch (const std::exception&) {
            // Left missing; the next start tries again.
        }
    }
}

// "{{a}} {{ b }} {{a}}" gives a, b. The "}}" that closes nested JSON objects does no harm, since
// an end is searched for just after a "{{". An empty "{{}}" gives an empty name.
std::vector<std::string> workflow_placeholders(std::string_view text) {
    std::vector<std::string> names;
    size_t at = 0;
    while (true) {
        const size_t open = text.find("{{", at);
        if (open == std::string_view::npos) break;
        const size_t close = text.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        std::string name(trim_whitespace(text.substr(open + 2, close - open - 2)));
        // A linear search instead of a set keeps the order of first appearance.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        at = close + 2;
    }
    return names;
}

std::vector<WorkflowInfo> list_comfy_workflows(const AppPaths& paths) {
    std::vector<WorkflowInfo> out;
    std::error_code ec;
    // An error ends the walk but keeps what was gathered before it; a folder that cannot be opened
    // gives no entries.
    for (auto it = fs::directory_iterator(workflows_dir(paths), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string file = it->path().filename().string();
        const size_t dot = file.rfind('.');
        // "a.b.json" is listed as "a.b"; a file named just ".json" and one ending in ".JSON" are
        // passed over.
        if (dot == std::string::npos || dot == 0 || file.substr(dot + 1) != "json") continue;
        std::error_code kind;
        // Links are followed here, so a link to a workflow counts, while a folder named "x.json"
        // does not.
        if (!it->is_regular_file(kind)) continue;
        std::string text;
        try {
            text = read_file(it->path());
        } catch (const std::exception&) {
            // an unreadable file is passed over like one that is no workflow
            continue;
        }
        // Checked before anything is taken from the text: the names go into JSON later, and
        // nlohmann's dump throws on invalid UTF-8 by default.
        if (!utf8_valid(text)) continue;
        WorkflowInfo info;
        info.name = utf8_lossy(file.substr(0, dot));
        info.placeholders = workflow_placeholders(text);
        // A value that is no object just leaves the description empty; the workflow stays in the
        // list.
        const nlohmann::json value = try_parse_json_strict(text);
        if (value.is_object())
            if (auto d = value.find("_description"); d != value.end() && d->is_string()) info.description = *d;
        out.push_back(std::move(info));
    }
    // Directory order is unspecified. Byte order puts "Zoo" before "apple".
    std::sort(out.begin(), out.end(), [](const WorkflowInfo& a, const WorkflowInfo& b) { return a.name < b.name; });
    return out;
}

// The ordered type keeps the members as written here; plain json would sort them by key and put
// "description" first.
nlohmann::ordered_json workflow_info_to_json(const WorkflowInfo& info) {
    return nlohmann::ordered_json{
        {"name", info.name}, {"placeholders", info.placeholders}, {"description", info.description}};
}

}  // namespace corvane
