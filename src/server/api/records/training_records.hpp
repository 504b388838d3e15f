// The request bodies of the training routes. Each reads with read_json_body<R>()
// (record/json_body.hpp); the training start takes the settings record TrainRequest.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// POST /api/training/dataset
struct DatasetBody {
    std::string name;                  // required
    std::optional<std::string> agent;  // none: the chats of every agent
    std::vector<std::string> sessions;  // when not empty, these chats instead
    bool include_system = true;
    bool operator==(const DatasetBody&) const = default;
};

// POST /api/training/dataset/import
struct DatasetImportBody {
    std::string name;    // required
    std::string source;  // required: a file or folder on this computer
    bool operator==(const DatasetImportBody&) const = default;
};

// POST /api/training/dataset/merge
struct MergeBody {
    std::string name;                // required
    std::vector<std::string> parts;  // required
    bool operator==(const MergeBody&) const = default;
};

// POST /api/training/check
struct CheckBody {
    std::string start_file;  // required
    uint64_t lessons = 0;
    std::optional<double> epochs;  // none: chosen by the lesson count
    bool operator==(const CheckBody&) const = default;
};

// POST /api/training/stop
struct StopBody {
    std::string name;  // required
    bool operator==(const StopBody&) const = default;
};

}  // namespace corvane
