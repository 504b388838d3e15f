// GET /api/node's fields that come from the account's files (defaults.json, the person's picture),
// kept between requests, and the answer's text made from them. The fields hold while the change stamp
// and every file they came from are as they were when read: a request checks with one stat per file
// on its io thread and reads on the blocking pool only when something moved (a change through the
// node, a hand edit, another program). The answer's text holds while the fields it was made from are
// the ones kept and everything else it was made from (NodeAnswerInputs) is the same.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/common/files.hpp"
#include "core/config/defaults.hpp"

namespace corvane {

struct EngineState;

// The fields as read.
struct NodeFileFields {
    std::optional<Defaults> defaults;   // nothing: missing or unreadable
    std::optional<int64_t> me_avatar;   // the person's picture's modification time, whole seconds
    uint64_t read_serial = 0;           // which read gave them
};

// What GET /api/node's answer is made from beside the files' fields: the engine state (its folders,
// and its settings and provider registry, which change only under the settings writer, which raises
// the generation), the media folder, the sync port and the home folder the tool roots are expanded
// with. Changes of the settings that skip the generation go through the node and raise the stamp.
struct NodeAnswerInputs {
    std::weak_ptr<const EngineState> state;
    uint64_t settings_generation = 0;
    std::string media_dir;
    uint16_t port = 0;
    std::string home;

    bool same_as(const NodeAnswerInputs& other) const {
        return !state.owner_before(other.state) && !other.state.owner_before(state) && !state.expired() &&
               settings_generation == other.settings_generation && media_dir == other.media_dir &&
               port == other.port && home == other.home;
    }
};

// What the fields were read from, each identity taken before its read.
struct NodeFileSources {
    fs::path account_dir;
    uint64_t stamp = 0;
    std::optional<FileIdentity> defaults;     // defaults.json
    std::optional<FileIdentity> person_dir;   // the folder the picture is looked for in
    std::optional<fs::path> avatar;           // the picture found there
    std::optional<FileIdentity> avatar_file;
};

class NodeFileCache {
public:
    // The kept fields when they still hold for `account_dir` at change stamp `stamp`; stats only.
    std::optional<NodeFileFields> current(const fs::path& account_dir, uint64_t stamp) const;
    // Reads the fields (blocking work), keeps them and gives them.
    NodeFileFields read(const fs::path& account_dir, uint64_t stamp);

    // The answer's text kept for `inputs` when the fields it was made from still hold for
    // `account_dir` at `stamp`; stats only, no copy of the fields.
    std::optional<std::string> current_answer(const fs::path& account_dir, uint64_t stamp,
                                              const NodeAnswerInputs& inputs) const;
    // Keeps `text`, made from the fields of read `read_serial` and `inputs`, as the answer; nothing is
    // kept when the fields were read again meanwhile.
    void keep_answer(uint64_t read_serial, NodeAnswerInputs inputs, std::string text);

private:
    struct Answer {
        NodeAnswerInputs inputs;
        std::string text;
    };
    struct Kept {
        NodeFileSources sources;
        NodeFileFields fields;
        std::shared_ptr<const Answer> answer;  // made from `fields`
    };
    // Whether the files `sources` were read from are as they were.
    static bool files_unchanged(const NodeFileSources& sources);
    mutable std::mutex mutex_;  // guards kept_ and reads_
    std::optional<Kept> kept_;
    uint64_t reads_ = 0;
};

}  // namespace corvane
