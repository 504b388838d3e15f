// Whether a model can be trained on this computer and how long it takes, and the training overview
// the page shows before a start: the models to start from with their verdicts, the lesson books,
// the agents whose chats can become one, the jobs, whether the engine and the model runner are
// ready, and the hardware. Everything is worked out afresh from the disk and the hardware probe.
//
// Neither the estimate nor the overview fails on missing or unreadable files: those count as zero,
// false or empty. Blocking work.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/local/hardware.hpp"
#include "core/local/model_meta.hpp"

namespace corvane {

class ChatStore;
class ModelMetaCache;

struct SmallerModel {
    std::string id;
    std::string name;
    double params_b = 0;  // the catalogue's 32-bit value, widened
    bool operator==(const SmallerModel&) const = default;
};

struct TrainingEstimate {
    std::string device;  // "graphics card" or "processor"
    uint64_t disk_needed_bytes = 0;
    double epochs = 0;
    uint64_t free_disk_bytes = 0;
    double lr = 0.0002;
    double minutes = 0;  // whole; 0 whenever ok is false
    bool ok = false;
    double params_b = 0;
    uint32_t rank = 0;
    std::string reason;  // "" when ok
    std::vector<SmallerModel> smaller;
    double steps = 0;  // whole
    bool operator==(const TrainingEstimate&) const = default;
};

// The members in byte order of their names, as written.
nlohmann::ordered_json training_estimate_to_json(const TrainingEstimate& estimate);

// Billions of parameters of a start file: the catalogue's figure for a catalogue file, else its
// size divided by the bytes a parameter takes at its quantisation (0.6 for Q4 and unknown labels,
// 0.72 Q5, 0.85 Q6, 1.07 Q8, 2 F16 and BF16, 4 F32). A name that is no plain model file name of the
// models folder counts as a file of size 0.
float training_model_params(const AppPaths& paths, std::string_view file);
// The same with the file's metadata and size already read.
float training_model_params(std::string_view file, const ModelMeta& meta, uint64_t size_bytes);

// The estimate for a model of `params` billions named `name`, for `lessons` lessons and the passes
// given (else chosen by the lesson count), on this hardware with this much free disk. Pure.
TrainingEstimate estimate_training(float params, const std::string& name, const Hardware& hardware, uint64_t lessons,
                                   std::optional<double> epochs, uint64_t free_disk);

// The estimate for an installed model file (free disk: the models folder's file system).
TrainingEstimate check_training(const AppPaths& paths, const Hardware& hardware, std::string_view start_file,
                                uint64_t lessons, std::optional<double> epochs);

// The overview as the page reads it: every object with its members sorted by name.
nlohmann::json training_overview(const AppPaths& paths, const ChatStore& store, const Hardware& hardware,
                                 ModelMetaCache& metas);

// {"agent", "chats", "name"} for every agent of the account, in the order the agents are listed;
// `chats` is 0 when the store cannot count them.
nlohmann::json agent_chat_counts(const AppPaths& paths, const ChatStore& store);

}  // namespace corvane
