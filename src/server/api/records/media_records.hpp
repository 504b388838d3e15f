// The request bodies of the media model and media engine routes. Each reads with read_json_body<R>()
// (record/json_body.hpp); the make route reads a free JSON object.
#pragma once
#include <optional>
#include <string>

#include "core/config/records.hpp"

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

// POST /api/media/config: the whole media settings and the picture service's key typed in beside them.
struct MediaBody {
    MediaConfig config;                     // required
    std::optional<std::string> images_key;  // none or blank keeps the stored key
    bool operator==(const MediaBody&) const = default;
};

// POST /api/media/cloud and POST /api/media/cloud/test: one kind's cloud service.
struct CloudBody {
    std::string kind;  // required: "image", "video" or "music"
    std::string service;
    std::string url;
    std::string model;
    std::string key;  // blank keeps (or tries) the stored key
    bool choose = false;
    bool operator==(const CloudBody&) const = default;
};

// DELETE /api/media/cloud
struct CloudKind {
    std::string kind;  // required
    bool operator==(const CloudKind&) const = default;
};

}  // namespace corvane
