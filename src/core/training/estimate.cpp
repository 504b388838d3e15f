/*
 * Turns a model's size, the hardware and a lesson count into a training verdict, and gathers the
 * data of the training page. The parameter count comes first, from the catalogue or else from file
 * size and quantisation label; estimate_verdict then weighs it against graphics or main memory and
 * works out steps and minutes. estimate_training adds smaller catalogue models to that verdict,
 * and check_training feeds it from a start file. training_overview runs the bare verdict over the
 * installed models.
 */
#include "core/training/estimate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/local/catalog.hpp"
#include "core/local/model_ops.hpp"
#include "core/local/models_dir.hpp"
#include "core/record/record_codec.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/training/jobs.hpp"
#include "core/training/lesson_books.hpp"

namespace corvane::rec {

// The fields stand in byte order of their names, the order the header promises for the JSON.
// ordered_json does not sort, so a new field has to go in at its sorted place.
CVN_RECORD(SmallerModel, field("id", &SmallerModel::id), field("name", &SmallerModel::name),
           field("params_b", &SmallerModel::params_b))
CVN_RECORD(TrainingEstimate, field("device", &TrainingEstimate::device),
           field("disk_needed_bytes", &TrainingEstimate::disk_needed_bytes), field("epochs", &TrainingEstimate::epochs),
           field("free_disk_bytes", &TrainingEstimate::free_disk_bytes), field("lr", &TrainingEstimate::lr),
           field("minutes", &TrainingEstimate::minutes), field("ok", &TrainingEstimate::ok),
           field("params_b", &TrainingEstimate::params_b), field("rank", &TrainingEstimate::rank),
           field("reason", &TrainingEstimate::reason), field("smaller", &TrainingEstimate::smaller),
           field("steps", &TrainingEstimate::steps))

}  // namespace corvane::rec

namespace corvane {

namespace {

// Training on the processor is offered up to about this size: the estimate (a 32-bit value, widened)
// is compared with the 64-bit 1.6, the catalogue's rows as 32-bit values with 1.6f.
constexpr double kProcessorLimit = 1.6;
// The lesson count assumed for the overview's verdicts. It moves epochs, steps, rank and minutes
// but not ok, which depends on model size and hardware alone, so trainable_here holds for other
// counts too.
constexpr uint64_t kOverviewLessons = 100;

// A value as an unsigned integer: 0 below zero (and for NaN), the largest one above its range.
uint64_t saturated(double value) {
    if (!(value > 0)) return 0;
    // As a double this literal rounds up to 2^64, so whatever passes the test fits the cast below;
    // converting a larger value would be undefined behaviour.
    if (value >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

// Q labels match by prefix, so Q4_K_M counts as Q4, while the F labels must match whole. The
// divisor sets the size estimate: 4.28e9 bytes at Q8 give 4.28 / 1.07 = 4 billion parameters.
double bytes_per_parameter(const std::string& label) {
    if (label.starts_with("Q4")) return 0.6;
    if (label.starts_with("Q5")) return 0.72;
    if (label.starts_with("Q6")) return 0.85;
    if (label.starts_with("Q8")) return 1.07;
    if (label == "F16" || label == "BF16") return 2.0;
    if (label == "F32") return 4.0;
    return 0.6;
}

// The size of an installed model file (links followed); nothing when it is not one.
std::optional<uint64_t> installed_size(const AppPaths& paths, std::string_view file) {
    if (!is_plain_model_file_name(file)) return std::nullopt;
    std::error_code ec;
    // The error_code form does not throw for a missing or unreadable file; the caller gets nothing
    // instead.
    const uint64_t size = fs::file_size(models_dir(paths) / std::string(file), ec);
    if (ec) return std::nullopt;
    return size;
}

// nlohmann::json keeps object members sorted by name, at every depth, so the conversion itself
// does the sorting.
nlohmann::json as_sorted(const nlohmann::ordered_json& value) { return nlohmann::json(value); }

}  // namespace

nlohmann::ordered_json training_estimate_to_json(const TrainingEstimate& estimate) { return record_to_json(estimate); }

float training_model_params(std::string_view file, const ModelMeta& meta, uint64_t size_bytes) {
    if (std::optional<CatalogModel> row = catalog_row_by_file(file)) return row->params_b;
    const std::string label = meta.header ? meta.header->file_type : std::string();
    return static_cast<float>(static_cast<double>(size_bytes) / bytes_per_parameter(label) / 1e9);
}

// The catalogue is asked before the disk, so a catalogue file gets its figure even when it is not
// installed.
float training_model_params(const AppPaths& paths, std::string_view file) {
    if (std::optional<CatalogModel> row = catalog_row_by_file(file)) return row->params_b;
    const std::optional<uint64_t> size = installed_size(paths, file);
    if (!size) return 0;
    return training_model_params(file, read_model_meta(paths, file), *size);
}

namespace {

// A card of another kind counts as no card: the estimate then goes by the processor and main
// memory.
bool has_nvidia_card(const Hardware& hardware) { return hardware.gpu && hardware.gpu->kind == "nvidia"; }

// The estimate without the smaller models (which the overview does not show).
TrainingEstimate estimate_verdict(float params32, const std::string& name, const Hardware& hardware, uint64_t lessons,
                                  std::optional<double> epochs, uint64_t free_disk) {
    const double params = params32;
    TrainingEstimate e;
    e.params_b = params;
    e.epochs = epochs ? *epochs : lessons < 200 ? 3.0 : lessons < 2000 ? 2.0 : 1.0;
    // At least one step, even for no lessons. 250 lessons without given epochs get 2 passes: 250 *
    // 2 / 8 = 62.5, so 63 steps.
    e.steps = std::max(1.0, std::ceil(static_cast<double>(lessons) * e.epochs / 8));
    e.rank = lessons < 100 ? 8 : 16;
    e.free_disk_bytes = free_disk;
    // Reported next to the free space for the reader; neither figure changes ok. 1.5 billion
    // parameters give 4.8e9 bytes.
    e.disk_needed_bytes = saturated(params * 2 * 1e9 * 1.6);
    if (has_nvidia_card(hardware)) {
        e.device = "graphics card";
        // In MB, like vram_mb: 7 billion parameters need 700 * 7 + 1500 = 6400. The message rounds
        // the need up (7 GB) and the card down (6144 MB is 6 GB), so a refused card is always
        // shown with less than the need.
        const uint64_t need = saturated(700 * params + 1500);
        const uint64_t vram = hardware.gpu->vram_mb;
        if (vram < need) {
            e.reason = fmt::format(
                "{} needs about {} GB of graphics memory to train; this card has {} GB. Start from a smaller model.",
                name, need / 1024 + (need % 1024 != 0), vram / 1024);
        } else {
            e.ok = true;
            // 7 billion parameters and 38 steps give 7 * 0.6 * 38 / 60 = 2.66, so 3 minutes. The
            // lower bound of 0.3 keeps tiny models from looking almost free.
            e.minutes = std::ceil(std::max(params, 0.3) * 0.6 * e.steps / 60);
        }
    } else {
        e.device = "processor";
        if (params > kProcessorLimit) {
            e.reason = fmt::format(
                "Without an NVIDIA graphics card, training works for small models (about 1.5 billion parameters or "
                "less). {} is about {:.1f} billion.",
                name, params);
        } else {
            // In MB, compared with main memory: 1.5 billion parameters need 4500 * 1.5 + 2000 =
            // 8750. With 38 steps the time below is 1.5 * 25 * 38 / 60 = 23.75, so 24 minutes.
            const uint64_t need = saturated(4500 * params + 2000);
            if (hardware.ram_mb >= need) {
                e.ok = true;
                e.minutes = std::ceil(std::max(params, 0.2) * 25 * e.steps / 60);
            } else {
                e.reason = fmt::format("Training {} on the processor needs about {} GB of memory; this computer has {} GB.",
                                       name, need / 1024, hardware.ram_mb / 1024);
            }
        }
    }
    return e;
}

}  // namespace

// The smaller models are added whether or not the verdict is ok, in catalogue order.
TrainingEstimate estimate_training(float params32, const std::string& name, const Hardware& hardware, uint64_t lessons,
                                   std::optional<double> epochs, uint64_t free_disk) {
    TrainingEstimate e = estimate_verdict(params32, name, hardware, lessons, epochs, free_disk);
    const bool nvidia = has_nvidia_card(hardware);
    for (const CatalogModel& row : model_catalog()) {
        // Both sides are widened 32-bit values, so a catalogue model equals its own row exactly
        // and is not listed as smaller than itself.
        if (row.hidden || !(static_cast<double>(row.params_b) < e.params_b)) continue;
        // Compared as 32-bit values so that a row of 1.6 is within the limit; widened, it would be
        // about 1.60000002 and fall outside.
        if (row.params_b <= static_cast<float>(kProcessorLimit) || nvidia) e.smaller.push_back({row.id, row.name, row.params_b});
    }
    return e;
}

TrainingEstimate check_training(const AppPaths& paths, const Hardware& hardware, std::string_view start_file,
                                uint64_t lessons, std::optional<double> epochs) {
    const std::optional<uint64_t> size = installed_size(paths, start_file);
    // A name from outside that is no installed model is never looked up on disk.
    const ModelMeta meta = size ? read_model_meta(paths, start_file) : ModelMeta{};
    // Metadata and size are handed over, so the file is not read again. Without a size, a file
    // outside the catalogue comes out at 0 billion.
    const float params = training_model_params(start_file, meta, size.value_or(0));
    return estimate_training(params, catalog_name_for_file(start_file, meta), hardware, lessons, epochs,
                             free_disk_bytes(models_dir(paths)));
}

nlohmann::json agent_chat_counts(const AppPaths& paths, const ChatStore& store) {
    nlohmann::json out = nlohmann::json::array();
    std::vector<AgentEntry> agents;
    try {
        agents = scan_agents(paths);
    } catch (const Error&) {
        return out;  // an agents folder that cannot be listed shows no agents
    }
    for (const AgentEntry& agent : agents) {
        uint64_t chats = 0;
        // Caught per agent, so one failed count does not cost the other agents their rows.
        try {
            chats = store.list_sessions(agent.slug).size();
        } catch (const Error&) {
            chats = 0;  // a count the store cannot give shows as none
        }
        out.push_back({{"agent", agent.slug}, {"chats", chats}, {"name", agent.spec.name}});
    }
    return out;
}

nlohmann::json training_overview(const AppPaths& paths, const ChatStore& store, const Hardware& hardware,
                                 ModelMetaCache& metas) {
    const uint64_t free_disk = free_disk_bytes(models_dir(paths));
    nlohmann::json starts = nlohmann::json::array();
    for (const InstalledModel& model : list_installed_models(paths)) {
        const ModelMeta meta = metas.read(paths, model.file);
        const float params = training_model_params(model.file, meta, model.size_bytes);
        const std::string name = catalog_name_for_file(model.file, meta);
        // The bare verdict is enough here: only ok is used, and the catalogue need not be searched
        // for smaller models for each file.
        const TrainingEstimate fit = estimate_verdict(params, name, hardware, kOverviewLessons, std::nullopt, free_disk);
        starts.push_back({{"file", model.file},
                          {"name", name},
                          {"origin", as_sorted(origin_to_json(meta.origin))},
                          {"params_b", static_cast<double>(params)},
                          {"retrainable", true},
                          {"size_bytes", model.size_bytes},
                          {"trainable_here", fit.ok}});
    }
    nlohmann::json datasets = nlohmann::json::array();
    for (const LessonBookInfo& book : list_lesson_books(paths)) datasets.push_back(as_sorted(lesson_book_to_json(book)));
    nlohmann::json jobs = nlohmann::json::array();
    for (const Job& job : list_jobs(paths)) jobs.push_back(as_sorted(job_to_json(job)));

    const std::vector<std::string> parts = engine_parts(paths.data_dir);
    nlohmann::json out;
    out["agents"] = agent_chat_counts(paths, store);
    out["datasets"] = std::move(datasets);
    // Both are needed: the engine's Python has to exist and "training" has to be among its
    // installed parts.
    out["engine_ready"] = exists_following_links(engine_python(paths.data_dir)) &&
                          std::find(parts.begin(), parts.end(), "training") != parts.end();
    out["hardware"] = hardware_to_json(hardware);
    out["jobs"] = std::move(jobs);
    out["runtime_ready"] = exists_following_links(llama_quantize_path(paths.data_dir));
    out["starts"] = std::move(starts);
    return out;
}

}  // namespace corvane
