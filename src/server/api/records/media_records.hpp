// The request bodies of the media model and media engine routes. Each reads with read_json_body<R>()
// (record/json_body.hpp); the make route reads a free JSON object.
#pragma once
#include <string>

namespace corvane {

// POST /api/media/custom: a model of the model hub, "maker/model", and the kind it makes.
struct CustomAdd {
    std::string repo;  // required
    std::string kind;  // required
    bool operator==(const CustomAdd&) const = default;
};

// DELETE /api/media/custom
struct CustomDel {
    std::string repo;  // required
    bool operator==(const CustomDel&) const = default;
};

// POST /api/media/remove: the model whose downloaded files go.
struct MediaRemove {
    std::string repo;  // required
    bool operator==(const MediaRemove&) const = default;
};

// POST /api/media/engine/download
struct EngineDl {
    std::string kind;   // required: "image", "video", "music", "hearing" or "speaking"
    std::string model;  // required: the hub repo, the hearing size, "" for the voice
    bool operator==(const EngineDl&) const = default;
};

// POST /api/media/local/inspect
struct LocalInspect {
    std::string path;  // required; a leading "~" is the home folder
    bool operator==(const LocalInspect&) const = default;
};

// POST /api/media/local
struct LocalAdd {
    std::string path;   // required
    std::string kind;   // "video" or "music"; anything else adds a picture model
    std::string label;  // blank: the label found in the model's files
    bool operator==(const LocalAdd&) const = default;
};

}  // namespace corvane
