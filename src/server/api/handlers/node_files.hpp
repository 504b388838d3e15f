// GET /api/node's fields that come from the account's files (defaults.json, the person's picture),
// kept between requests. They hold while the change stamp and every file they came from are as they
// were when read: a request checks with one stat per file on its io thread and reads on the blocking
// pool only when something moved (a change through the node, a hand edit, another program).
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/common/files.hpp"
#include "core/config/defaults.hpp"

namespace corvane {

// The fields as read.
struct NodeFileFields {
    std::optional<Defaults> defaults;   // nothing: missing or unreadable
    std::optional<int64_t> me_avatar;   // the person's picture's modification time, whole seconds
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

private:
    struct Kept {
        NodeFileSources sources;
        NodeFileFields fields;
    };
    mutable std::mutex mutex_;  // guards kept_
    std::optional<Kept> kept_;
};

}  // namespace corvane
