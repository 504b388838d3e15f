// The query records of the node API's routes that take their arguments from the query string.
// Each reads with read_query<R>() (config/query.hpp); names that are not members are skipped.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// GET /api/local/cards
struct CardsQuery {
    std::string repos;  // required: repository names separated by ","
    bool operator==(const CardsQuery&) const = default;
};

// GET /api/media/search
struct MediaSearchQuery {
    std::string q;                    // required
    std::optional<std::string> kind;  // "video", "music"; anything else: pictures
    bool operator==(const MediaSearchQuery&) const = default;
};

// GET /api/shared/messages
struct SharedMessagesQuery {
    std::string chat;   // required
    int64_t after = 0;  // sequence number after which messages are wanted
    bool operator==(const SharedMessagesQuery&) const = default;
};

// GET /api/shared/held
struct SharedHeldQuery {
    std::string chat;  // required
    bool operator==(const SharedHeldQuery&) const = default;
};

// GET /api/people/verify
struct VerifyQuery {
    std::string account;  // required
    bool operator==(const VerifyQuery&) const = default;
};

// GET /api/local/search
struct HubSearchQuery {
    std::string q;  // required
    bool operator==(const HubSearchQuery&) const = default;
};

// GET /api/local/hub-files
struct HubFilesQuery {
    std::string repo;  // required
    bool operator==(const HubFilesQuery&) const = default;
};

// GET /api/account/events
struct EventsQuery {
    int64_t since = 0;
    bool operator==(const EventsQuery&) const = default;
};

// GET /api/models
struct ModelsQuery {
    std::optional<std::string> own;  // present with any value: this computer's models only
    bool operator==(const ModelsQuery&) const = default;
};

// GET /api/fs/dirs
struct DirsQuery {
    std::optional<std::string> path;  // none or "": the home folder
    std::optional<bool> hidden;
    std::optional<bool> files;
    bool operator==(const DirsQuery&) const = default;
};

// GET /api/fs/file
struct FileQuery {
    std::string path;  // required
    bool operator==(const FileQuery&) const = default;
};

// GET /api/sessions
struct SessionsQuery {
    std::optional<std::string> agent;  // none: every chat
    std::optional<int64_t> limit;      // given: one page of at most this many, answered with its `next`
    std::optional<std::string> before; // the `next` of the page before; only with `limit`
    bool operator==(const SessionsQuery&) const = default;
};

// DELETE /api/sessions/:id
struct DeleteSessionQuery {
    bool forever = false;  // "true" or "1": deleted for good
    bool operator==(const DeleteSessionQuery&) const = default;
};

// GET /api/sync/log
struct SyncLogQuery {
    std::optional<int64_t> since;   // none counts as 0
    std::optional<uint64_t> limit;  // none counts as 500, above 5000 as 5000
    bool operator==(const SyncLogQuery&) const = default;
};

}  // namespace corvane
