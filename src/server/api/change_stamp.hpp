// The change stamp: a process-wide counter that every successful changing request under "/api/"
// raises, so that every open window notices a change and loads again what it shows.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/common/change_stamp.hpp"
#include "server/api/router.hpp"

namespace corvane {

// The stamp is the core library's process-wide change counter (core/common/change_stamp.hpp), so that
// changes made outside a request (a shared service removed, ...) move the same stamp. It starts at
// 1, only grows and is never saved.

inline uint64_t change_stamp() { return changes::change_stamp(); }
// Raises the stamp by one; gives the new value.
inline uint64_t raise_change_stamp() { return changes::raise_change_stamp(); }

// Whether a finished request counts as a change: a method other than GET, HEAD and OPTIONS, a 2xx
// status, a path under "/api/" that is not exempt.
bool counts_as_change(std::string_view method, std::string_view path, int status);

// Whether a counted change also schedules a sync with the account's other computers.
bool change_schedules_sync(std::string_view path);

// Raises the stamp when the request counts, and starts one delayed sync per burst: `start_sync` is
// called only when `sync_pending` (the node's flag of a scheduled sync) was false, and sets it.
void note_finished_request(std::string_view method, std::string_view path, int status, std::atomic<bool>& sync_pending,
                           const std::function<void()>& start_sync);

// The layer over every request. `start_sync` starts the delayed sync task (which waits 2 s, clears
// `sync_pending` and syncs); it must not wait for it. It may be empty. `sync_pending` must outlive
// the layer.
http::Layer change_stamp_layer(std::atomic<bool>& sync_pending, std::function<void()> start_sync);

// GET /api/changes: {"stamp": n}.
http::asio::awaitable<http::Response> get_changes(http::Request& request);

}  // namespace corvane
