#include "core/backup/cloud_backups.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/backup/archive.hpp"
#include "core/backup/sealed_file.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/config/records.hpp"
#include "core/state/state.hpp"

namespace corvane {

namespace {

constexpr std::chrono::seconds kPieceLimit{120};
// The least time a download of a stored copy is given, however small.
constexpr std::chrono::seconds kDownloadLimit{600};
// The downloaded copy goes to its file in runs of this size.
constexpr size_t kDownloadRun = size_t{4} << 20;

// A file in the account folder's "tmp" (which no backup holds) for a sealed copy on its way up or
// down, gone from the folder as soon as it is open, so that nothing is left behind however the
// transfer ends. Blocking.
unique_fd scratch_file(const fs::path& account_dir, std::string_view kind) {
    const fs::path dir = account_dir / "tmp";
    create_dirs(dir);
    static std::atomic<uint64_t> made{0};
    const fs::path path = dir / fmt::format("cloud-{}-{}-{}.cvnbackup", kind, ::getpid(), ++made);
    unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw_os_error(errno);
    ::unlink(path.c_str());
    return fd;
}

struct SealedBackup {
    unique_fd file;
    uint64_t size = 0;
    uint64_t plain_size = 0;
    std::string sha256;
};

// The whole account folder's archive, sealed on its way out of the builder into a scratch file and
// hashed as it goes: neither the archive nor the sealed copy is ever held whole. The build stops
// once the sealed copy grows past `max_bytes` (the most the service keeps), when that is known.
// Blocking.
SealedBackup seal_whole_account(const EngineState& engine, std::optional<uint64_t> max_bytes,
                                std::string_view account_id) {
    const AccountKey key = load_backup_key(engine.app_paths);
    SealedBackup sealed;
    sealed.file = scratch_file(engine.app_paths.account_dir, "upload");
    Sha256 hash;
    hash.begin();
    BackupSealer sealer(key, account_id, [&sealed, &hash, max_bytes](std::string_view piece) {
        if (max_bytes && sealed.size + piece.size() > *max_bytes)
            throw Error(backup_too_large_text(*max_bytes));
        write_all(sealed.file.get(), piece);
        hash.add(piece);
        sealed.size += piece.size();
    });
    write_backup_archive(engine.app_paths, engine.chat_store, {}, [&](std::string_view piece) {
        sealed.plain_size += piece.size();
        sealer.write(piece);
    });
    sealer.finish();
    sealed.sha256 = hash.hex();
    return sealed;
}

nlohmann::json member_or_null(const nlohmann::json& answer, const char* name) {
    if (answer.is_object() && answer.contains(name)) return answer[name];
    return nullptr;
}

// The size of the stored copy as backup_info tells it, or else the most the service keeps; none
// when the answer tells neither.
std::optional<uint64_t> stored_copy_size(const nlohmann::json& info) {
    const nlohmann::json backup = member_or_null(info, "backup");
    const nlohmann::json size = member_or_null(backup, "size");
    if (size.is_number_unsigned()) return size.get<uint64_t>();
    const nlohmann::json max = member_or_null(info, "max_bytes");
    if (max.is_number_unsigned()) return max.get<uint64_t>();
    return std::nullopt;
}

}  // namespace

std::string backup_refusal_text(std::string_view body) {
    const nlohmann::json value = try_parse_json_strict(body);
    if (value.is_discarded()) return kUnexpectedAccountAnswer;
    return account_refusal_text(value);
}

std::string backup_piece_refusal_text(uint64_t index, std::string_view body) {
    // The text is kept in the settings as the last backup's error: bytes that are not UTF-8 there
    // would leave the whole settings file unreadable.
    return "backup upload failed on part " + std::to_string(index) + ": " + utf8_lossy(body);
}

std::string backup_too_large_text(uint64_t max_bytes) {
    return "The backup is larger than the account service keeps (" + human_size(max_bytes) + ").";
}

std::chrono::seconds cloud_download_limit(uint64_t size) {
    return std::max(kDownloadLimit, kPieceLimit * static_cast<int64_t>(upload_piece_count(size)));
}

uint64_t upload_piece_count(uint64_t size) { return (size + kUploadPieceSize - 1) / kUploadPieceSize; }

std::string upload_piece_url(const std::string& base, const std::string& id, uint64_t index) {
    return base + "backup.php?op=part&id=" + percent_encode(id) + "&i=" + std::to_string(index);
}

boost::asio::awaitable<nlohmann::json> upload_cloud_backup_now(std::shared_ptr<EngineState> engine,
                                                               std::shared_ptr<BlockingPool> blocking) {
    auto asking = account_call(engine, blocking, "backup_info", nlohmann::json::object(), true);
    const nlohmann::json info = co_await std::move(asking);
    const nlohmann::json max = member_or_null(info, "max_bytes");
    std::optional<uint64_t> max_bytes;
    if (max.is_number_unsigned()) max_bytes = max.get<uint64_t>();
    std::string account_id = co_await account_id_of(engine);
    auto build = [engine, max_bytes, account_id = std::move(account_id)] {
        return std::make_shared<SealedBackup>(seal_whole_account(*engine, max_bytes, account_id));
    };
    std::shared_ptr<SealedBackup> sealed = co_await run_blocking(*blocking, std::move(build));
    const uint64_t size = sealed->size;
    const uint64_t pieces = upload_piece_count(size);

    nlohmann::json begin{{"size", size}, {"parts", pieces}, {"sha256", sealed->sha256}};
    auto beginning = account_call(engine, blocking, "backup_begin", std::move(begin), true);
    const nlohmann::json begun = co_await std::move(beginning);
    std::string id;
    if (begun.is_object() && begun.contains("id") && begun["id"].is_string()) id = begun["id"].get<std::string>();

    const std::string base = co_await account_service_base(engine);
    const std::optional<std::string> token = co_await read_account_token(engine, *blocking);
    const std::shared_ptr<HttpClient> client = engine->http_client;
    for (uint64_t i = 0; i < pieces; ++i) {
        HttpRequest request;
        request.method = "POST";
        request.timeout = kPieceLimit;
        request.url = upload_piece_url(base, id, i);
        request.headers.push_back({"authorization", "Bearer " + token.value_or(""), true});
        request.headers.push_back({"content-type", "application/octet-stream"});
        auto read = [sealed, i] { return read_at(sealed->file.get(), i * kUploadPieceSize, kUploadPieceSize); };
        request.body = co_await run_blocking(*blocking, std::move(read));
        HttpResponse response = co_await client->send(std::move(request));
        std::string answer;
        if (response.body) answer = co_await read_all_or_empty(*response.body);
        if (response.status < 200 || response.status > 299)
            throw Error(backup_piece_refusal_text(i, answer));
    }
    const uint64_t plain_size = sealed->plain_size;
    sealed.reset();  // the scratch file goes with its last descriptor

    std::string note;
    {
        auto config = co_await engine->config.read();
        note = "v1.0.0 " + config->node.name;
    }
    nlohmann::json end{{"id", id}, {"note", note}};
    auto ending = account_call(engine, blocking, "backup_end", std::move(end), true);
    const nlohmann::json ended = co_await std::move(ending);

    auto record = [stamp = rfc3339(now())](AppConfig& config) {
        config.account.last_backup = stamp;
        config.account.last_backup_error.reset();
        return true;
    };
    auto saving = change_engine_config(engine, *blocking, std::move(record), false);
    co_await std::move(saving);
    co_return nlohmann::json{{"ok", true},
                             {"size", member_or_null(ended, "size")},
                             {"plain_size", plain_size},
                             {"updated", member_or_null(ended, "updated")}};
}

boost::asio::awaitable<std::shared_ptr<ArchiveReader>> download_cloud_backup(std::shared_ptr<EngineState> engine,
                                                                             std::shared_ptr<BlockingPool> blocking,
                                                                             std::optional<std::string> password) {
    // Without a password the stored key opens the copy, and without that key nothing is downloaded.
    std::optional<AccountKey> stored;
    if (!password) {
        auto load = [paths = engine->app_paths] { return stored_backup_key(paths); };
        stored = co_await run_blocking(*blocking, std::move(load));
        if (!stored) throw Error(kBackupNeedsPassword, 400).with_flag(kBackupNeedsPasswordFlag);
    }
    std::string account_id = co_await account_id_of(engine);

    // The limit on the whole download grows with the copy, at the pace its upload was allowed.
    auto asking = account_call(engine, blocking, "backup_info", nlohmann::json::object(), true);
    const nlohmann::json info = co_await std::move(asking);
    const std::chrono::seconds limit = cloud_download_limit(stored_copy_size(info).value_or(0));

    const std::string base = co_await account_service_base(engine);
    const std::optional<std::string> token = co_await read_account_token(engine, *blocking);
    const std::shared_ptr<HttpClient> client = engine->http_client;
    HttpRequest request;
    request.method = "GET";
    request.timeout = limit;
    request.url = base + "backup.php?op=get";
    request.headers.push_back({"authorization", "Bearer " + token.value_or(""), true});
    HttpResponse response = co_await client->send(std::move(request));
    if (response.status == 404) throw Error(kNoBackupToRestore, 400);
    if (response.status < 200 || response.status > 299) {
        std::string answer;
        if (response.body) answer = co_await read_all_or_empty(*response.body);
        throw Error(backup_refusal_text(answer), 400);
    }
    auto make = [dir = engine->app_paths.account_dir] { return std::make_shared<unique_fd>(scratch_file(dir, "restore")); };
    std::shared_ptr<unique_fd> file = co_await run_blocking(*blocking, std::move(make));
    if (response.body) {
        std::string run;
        for (;;) {
            std::optional<std::string> chunk = co_await response.body->next_chunk();
            if (chunk) run.append(*chunk);
            if (run.size() >= kDownloadRun || (!chunk && !run.empty())) {
                auto write = [file, bytes = std::move(run)] { write_all(file->get(), bytes); };
                co_await run_blocking(*blocking, std::move(write));
                run.clear();
            }
            if (!chunk) break;
        }
    }
    auto open = [stored, file, password = std::move(password), account_id = std::move(account_id)] {
        return open_sealed_backup(std::move(*file), stored, password, account_id);
    };
    co_return co_await run_blocking(*blocking, std::move(open));
}

}  // namespace corvane
