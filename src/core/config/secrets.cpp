/*
 * Reads and writes the account's secrets file, turns plain values in settings fields into
 * references to stored ones, and keeps the access keys and team key secrets in memory for a
 * running node. Text becomes a sorted map through secrets_from_toml and goes back through
 * secrets_to_toml; load_secrets and save_secrets add the file. Changes made while a node runs go
 * through change_secrets, which holds the keeper's write lock from the read until the new keys are
 * kept. A SecretPlan collects values first, and file_secrets stores them in one such change.
 */
#include "core/config/secrets.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/record/value.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/config/paths.hpp"

namespace corvane {

namespace {

// Octal, so the leading zero is needed: read and write for the owner, nothing for the group or
// others.
constexpr unsigned kOwnerOnly = 0600;
constexpr std::string_view kSecretPrefix = "secret:";
// This is matched only at the start of a name, so "tts_api_key" is not taken for an access key
// although it contains "api_key".
constexpr std::string_view kApiKeyPrefix = "api_key_";

}  // namespace

fs::path secrets_file(const AppPaths& paths) { return paths.account_dir / "secrets.toml"; }

Secrets secrets_from_toml(std::string_view text, const fs::path& file) {
    // The text holds secrets, so an error names only the file and the place: never a line, a value
    // or the reader's own description, which may quote the text.
    auto refuse = [&](std::string_view what, const rec::Place& place) {
        return Error(fmt::format("{}: {} at line {}, column {}", file.string(), what, place.line, place.column));
    };
    rec::Value root;
    try {
        root = rec::parse_toml(text);
    } catch (const rec::ReadError& e) {
        // Only the place is taken from the caught error; its own message is dropped.
        throw refuse("TOML parse error", e.place());
    }
    Secrets out;
    for (const auto& [name, value] : root.members) {
        // The file is flat: a number, an array or a nested table is refused, and one such value
        // fails the whole read instead of being skipped.
        if (value.kind != rec::Value::Kind::String) throw refuse("invalid type, expected a string", value.place);
        out[name] = value.text;
    }
    return out;
}

std::string secrets_to_toml(const Secrets& secrets) {
    rec::Value root = rec::Value::table();
    for (const auto& [name, value] : secrets) root.add(name, rec::Value::of_text(value));
    return rec::emit_toml(root);
}

Secrets load_secrets(const AppPaths& paths) {
    const fs::path path = secrets_file(paths);
    std::optional<std::string> text = read_file_if_exists(path);
    // Only a missing file gets here. A file that exists but is empty gives an empty text, which
    // goes on to the parser.
    if (!text) {
        Secrets empty;
        save_secrets(empty, paths);
        return empty;
    }
    return secrets_from_toml(*text, path);
}

void save_secrets(const Secrets& secrets, const AppPaths& paths) {
    // The temporary file is created owner-only and renamed over the old one, so the secrets are
    // never readable by others and a failed write leaves the old file whole.
    write_file_atomic(secrets_file(paths), secrets_to_toml(secrets), kOwnerOnly);
}

std::optional<std::string> get_secret(const Secrets& secrets, const std::string& name) {
    auto it = secrets.find(name);
    if (it == secrets.end()) return std::nullopt;
    return it->second;
}

bool is_access_key_name(std::string_view name) { return name.starts_with(kApiKeyPrefix); }

std::string access_key_name(std::string_view label) { return std::string(kApiKeyPrefix) + std::string(label); }

std::vector<std::pair<std::string, std::string>> list_api_keys(const Secrets& secrets) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : secrets) {
        if (!is_access_key_name(name)) continue;
        // One prefix comes off, so that the label shown is the one that removes the key.
        out.emplace_back(name.substr(kApiKeyPrefix.size()), value);
    }
    return out;
}

// Each UUID gives 32 hex digits, so the key is 4 + 64 = 68 characters long.
std::string new_access_key() { return "cvn_" + new_uuid_v4_hex() + new_uuid_v4_hex(); }

std::string resolve_secret_ref(const Secrets& secrets, const std::string& text) {
    if (!is_secret_ref(text)) return text;
    // For "secret:tts_api_key" the seven characters of the prefix come off and "tts_api_key" is
    // looked up. The value found is returned as it is, even if it looks like a reference itself.
    auto it = secrets.find(text.substr(kSecretPrefix.size()));
    return it == secrets.end() ? std::string() : it->second;
}

bool is_secret_ref(std::string_view text) { return text.starts_with(kSecretPrefix); }

std::string secret_ref(std::string_view name) {
    std::string out(kSecretPrefix);
    out += name;
    return out;
}

std::optional<std::string> find_secret_ref(const Secrets& secrets, std::string_view text) {
    if (!is_secret_ref(text)) return std::nullopt;
    auto it = secrets.find(std::string(text.substr(kSecretPrefix.size())));
    if (it == secrets.end()) return std::nullopt;
    // A secret stored with an empty value comes back as an empty string, which differs from the
    // nothing returned for a missing name.
    return it->second;
}

std::optional<std::string> shown_secret_ref(const std::optional<std::string>& stored) {
    if (!stored || !is_secret_ref(*stored)) return std::nullopt;
    return stored;
}

std::optional<std::string> typed_secret(const std::optional<std::string>& typed) {
    if (!typed) return std::nullopt;
    const std::string_view trimmed = trim_whitespace(*typed);
    if (trimmed.empty()) return std::nullopt;
    // The trimmed view points into `typed`, so the result is made as a string of its own.
    return std::string(trimmed);
}

// With the name "hook_7_token", a field "abc" becomes the entry ("hook_7_token", "abc") and the
// field reads "secret:hook_7_token". Calling it again on that field does nothing, since it is now
// a reference.
void SecretPlan::take(std::string& field, const std::string& name) {
    if (field.empty() || is_secret_ref(field)) return;
    entries.emplace_back(name, std::move(field));
    // The field was moved from on the line before, so it must be given a new value here.
    field = secret_ref(name);
}

void SecretPlan::take(std::optional<std::string>& field, const std::string& name) {
    if (field) take(*field, name);
}

void SecretPlan::take_own(std::string& field, const std::string& name, std::string_view label,
                          const std::vector<std::string>& also_own) {
    // The check comes before take, so a refused reference leaves both the field and the plan
    // unchanged. A plain or empty field skips it.
    if (is_secret_ref(field)) {
        // A view into `field`, valid only until take rewrites the field.
        const std::string_view named = std::string_view(field).substr(kSecretPrefix.size());
        const bool own = named == name || std::find(also_own.begin(), also_own.end(), named) != also_own.end();
        if (!own)
            throw Error(std::string(label) + " may name only its own stored key, " + secret_ref(name) +
                            "; paste the key itself instead.",
                        400);
    }
    take(field, name);
}

void SecretPlan::take_own(std::optional<std::string>& field, const std::string& name, std::string_view label,
                          const std::vector<std::string>& also_own) {
    if (field) take_own(*field, name, label, also_own);
}

void SecretPlan::apply_to(Secrets& secrets) const {
    // Entries are applied in order, so of two with the same name the later one wins. A value
    // already stored under the name is replaced, and other secrets stay.
    for (const auto& [name, value] : entries) secrets[name] = value;
}

std::vector<std::string> SecretsKeeper::access_keys() const {
    std::vector<std::string> out;
    const auto keys = labelled_keys();  // held here: a change meanwhile replaces keys_
    for (const auto& [label, key] : *keys) out.push_back(key);
    return out;
}

// The lock covers only the copying of the pointer. The list behind it is const and is replaced,
// not altered, so callers can walk it without the lock.
std::shared_ptr<const SecretsKeeper::LabelledKeys> SecretsKeeper::labelled_keys() const {
    std::lock_guard lock(keys_mutex_);
    return keys_;
}

std::optional<std::string> account_access_key_kept(const SecretsKeeper& keeper) {
    const auto keys = keeper.labelled_keys();  // held here: a change meanwhile replaces keys_
    for (const auto& [label, key] : *keys)
        if (label == "account" && !key.empty()) return key;
    return std::nullopt;
}

void SecretsKeeper::keep_keys_of(const Secrets& secrets) { keep(secrets, std::nullopt); }

bool SecretsKeeper::holds_version(const std::optional<FileIdentity>& now) const {
    std::lock_guard lock(keys_mutex_);
    return still_current(version_, now);
}

Secrets SecretsKeeper::team_key_secrets() const {
    std::lock_guard lock(keys_mutex_);
    return team_key_secrets_;
}

// The new list and map are built before the lock is taken, so a failure while building them leaves
// the kept state as it was. The three members then change under one lock.
void SecretsKeeper::keep(const Secrets& secrets, std::optional<FileIdentity> version) {
    auto keys = std::make_shared<const LabelledKeys>(list_api_keys(secrets));
    Secrets team;
    for (const char* name : kTeamKeySecretNames)
        if (auto it = secrets.find(name); it != secrets.end()) team.insert(*it);
    std::lock_guard lock(keys_mutex_);
    keys_ = std::move(keys);
    // After the swap `team` holds the former secrets; it was declared before the lock, so it is
    // destroyed after the lock is released.
    team_key_secrets_.swap(team);
    version_ = version;
}

void change_secrets(const AppPaths& paths, SecretsKeeper& keeper, const std::function<void(Secrets&)>& change) {
    // The mutex is not recursive, so `change` must not call change_secrets or load_secrets_kept
    // with the same keeper.
    std::lock_guard lock(keeper.writes_);
    // The file is read afresh instead of starting from the keeper, which holds only some of the
    // secrets and may be older than a hand edit.
    Secrets secrets = load_secrets(paths);
    change(secrets);
    // If `change` throws, this line is not reached and the file stays as it was; if the save
    // throws, the keeper still has the former keys.
    save_secrets(secrets, paths);
    // The identity of the file just written is not taken: a hand edit landing right after the rename
    // would be taken for ours. The next caller that checks the version reads the file once.
    keeper.keep(secrets, std::nullopt);
}

Secrets load_secrets_kept(const AppPaths& paths, SecretsKeeper& keeper) {
    std::lock_guard lock(keeper.writes_);
    // Taken before the read: a change after this stat shows as another version on the next check.
    std::optional<FileIdentity> version = file_identity(secrets_file(paths));
    Secrets secrets = load_secrets(paths);
    keeper.keep(secrets, version);
    return secrets;
}

void file_secrets(const AppPaths& paths, SecretsKeeper& keeper, const SecretPlan& plan) {
    // Returning here avoids taking the lock and rewriting the file for no change.
    if (plan.empty()) return;
    change_secrets(paths, keeper, [&plan](Secrets& secrets) { plan.apply_to(secrets); });
}

std::optional<Secrets> load_secrets_if_readable(const AppPaths& paths, SecretsKeeper& keeper) {
    try {
        return load_secrets_kept(paths, keeper);
    } catch (const std::exception& e) {
        spdlog::warn("secrets.toml could not be read: {}", e.what());
        return std::nullopt;
    }
}

void forget_secrets(const AppPaths& paths, SecretsKeeper& keeper, const std::vector<std::string>& names) {
    try {
        change_secrets(paths, keeper, [&names](Secrets& secrets) {
            // Erasing a name that is not stored does nothing, so repeated or unknown names are
            // harmless.
            for (const std::string& name : names) secrets.erase(name);
        });
    } catch (const std::exception& e) {
        std::string listed;
        // Names are joined as "a, b" for the log; the values are not included.
        for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
        spdlog::warn("secrets no longer used could not be removed ({}): {}", listed, e.what());
    }
}

}  // namespace corvane
