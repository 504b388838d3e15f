// The request bodies of the local-model and download routes that are not a local-model record of
// their own (GetUrl, LocalGet and Variant live with their modules). Each reads with
// read_json_body<R>() (record/json_body.hpp).
#pragma once
#include <string>

namespace corvane {

// A model file name: see-images, delete, discard, meta.
struct LocalFile {
    std::string file;  // required
    bool operator==(const LocalFile&) const = default;
};

// POST /api/local/models/import
struct LocalImport {
    std::string path;  // required
    bool operator==(const LocalImport&) const = default;
};

// POST /api/downloads/pause
struct DlKey {
    std::string key;  // required
    bool operator==(const DlKey&) const = default;
};

}  // namespace corvane
