// The account's named secrets (secrets.toml) and "secret:<name>" references to them.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/files.hpp"

namespace corvane {

struct AppPaths;

// Secret name to secret value; kept in ascending byte order of the names.
using Secrets = std::map<std::string, std::string>;

// Reads the text of a secrets file (`file` names it in errors). A text that does not read fails with
// "<file>: TOML parse error at line L, column C", a value that is not a string with
// "<file>: invalid type, expected a string at line L, column C": never with the text itself.
Secrets secrets_from_toml(std::string_view text, const std::filesystem::path& file);

// The file's text: one line per secret in ascending order of the names, names quoted when needed.
std::string secrets_to_toml(const Secrets& secrets);

// secrets.toml of the account folder.
std::filesystem::path secrets_file(const AppPaths& paths);

// Loads secrets.toml of the account folder; a missing file is created empty (0600) first.
Secrets load_secrets(const AppPaths& paths);

// Rewrites secrets.toml whole, owner-only (0600).
void save_secrets(const Secrets& secrets, const AppPaths& paths);

// Exact, case-sensitive lookup.
std::optional<std::string> get_secret(const Secrets& secrets, const std::string& name);

// Whether `name` is that of one of the node API's access keys: "api_key_" and the key's label.
bool is_access_key_name(std::string_view name);

// The secret's name of the access key labelled `label`: "api_key_" and the label.
std::string access_key_name(std::string_view label);

// The node API's access keys: (label, value) for every secret named "api_key_<label>"; the label is
// the rest of the name after that one prefix ("api_key_api_key_x" is labelled "api_key_x").
std::vector<std::pair<std::string, std::string>> list_api_keys(const Secrets& secrets);

// A new access key of the node API: "cvn_" and two random version-4 UUIDs as 64 lower-case hex digits.
std::string new_access_key();

// "secret:<name>" gives the stored value (empty when there is none); any other text is returned as is.
std::string resolve_secret_ref(const Secrets& secrets, const std::string& text);

// Whether `text` is a "secret:<name>" reference.
bool is_secret_ref(std::string_view text);

// "secret:<name>".
std::string secret_ref(std::string_view name);

// The stored value that a "secret:<name>" reference names; nothing when `text` is no reference or
// the name is not stored (unlike resolve_secret_ref, which gives the empty text then).
std::optional<std::string> find_secret_ref(const Secrets& secrets, std::string_view text);

// What an answer shows of a settings field that holds a secret: its reference, or nothing when it
// holds a plain value (a config.toml edited by hand), which is never shown.
std::optional<std::string> shown_secret_ref(const std::optional<std::string>& stored);

// A key the person typed in beside a settings record, trimmed; nothing when none was given or it is
// blank (a blank key keeps the stored one).
std::optional<std::string> typed_secret(const std::optional<std::string>& typed);

// Secrets typed into a settings record on their way to secrets.toml. `take` replaces a field that
// holds a plain value by "secret:<name>" and keeps the value under `name` for file_secrets; a
// reference or an empty text stays as it is (what an empty field means is the route's choice). A
// route takes every secret field of its record, files the plan, and only then saves the record, so a
// settings file never holds a secret and a failed secrets write saves nothing.
struct SecretPlan {
    std::vector<std::pair<std::string, std::string>> entries;  // (name, value) in the order taken

    void take(std::string& field, const std::string& name);
    void take(std::optional<std::string>& field, const std::string& name);
    // take for a field that holds one service's key and is sent to an address of the caller's
    // choosing: a reference in it may name only the field's own secrets (`name` and `also_own`),
    // never another stored one. Any other reference throws Error (400) "<label> may name only its
    // own stored key, secret:<name>; paste the key itself instead."
    void take_own(std::string& field, const std::string& name, std::string_view label,
                  const std::vector<std::string>& also_own = {});
    void take_own(std::optional<std::string>& field, const std::string& name, std::string_view label,
                  const std::vector<std::string>& also_own = {});
    // The plan's entries put into `secrets` (inside a change_secrets).
    void apply_to(Secrets& secrets) const;
    bool empty() const { return entries.empty(); }
};

// The secrets the team key is made of (core/sync/team_key), which the sync routes read per request.
inline constexpr const char* kTeamKeySecretNames[] = {"sync_team_key", "wrap_key"};

// What a running node keeps of one account folder's secrets.toml: a lock that makes every
// read-change-write of the file one at a time, and in memory the access keys (labels and values) and
// the team key's secrets (kTeamKeySecretNames), so that the access guard, the MCP endpoint and the
// sync routes read no file per request. What is kept is that of the file as last read or written
// here; `holds_version` tells a caller whether that is still the file on disk (one stat by the
// caller), so that a hand edit is noticed and read again.
class SecretsKeeper {
public:
    using LabelledKeys = std::vector<std::pair<std::string, std::string>>;  // list_api_keys' pairs

    // The stored access keys' values, in the order of their names.
    std::vector<std::string> access_keys() const;
    // The stored access keys as (label, value), in the order of their names; never null.
    std::shared_ptr<const LabelledKeys> labelled_keys() const;
    // Those of kTeamKeySecretNames that are stored, with their values.
    Secrets team_key_secrets() const;
    // Takes the access keys and team key secrets of secrets just read or written; the file's version
    // is unknown then.
    void keep_keys_of(const Secrets& secrets);
    // Whether the keys kept are those of the file whose identity is `now` (see still_current).
    bool holds_version(const std::optional<FileIdentity>& now) const;

private:
    friend void change_secrets(const AppPaths&, SecretsKeeper&, const std::function<void(Secrets&)>&);
    friend Secrets load_secrets_kept(const AppPaths&, SecretsKeeper&);
    void keep(const Secrets& secrets, std::optional<FileIdentity> version);

    std::mutex writes_;                // held for a whole read-change-write; taken before keys_mutex_
    mutable std::mutex keys_mutex_;    // guards keys_, team_key_secrets_ and version_
    std::shared_ptr<const LabelledKeys> keys_ = std::make_shared<const LabelledKeys>();
    Secrets team_key_secrets_;
    std::optional<FileIdentity> version_;  // the file's identity taken before the read that gave the rest
};

// This computer's account access key (the secret "api_key_account") among the keys kept; nothing
// when there is none. The other computers of the account sign their calls with it.
std::optional<std::string> account_access_key_kept(const SecretsKeeper& keeper);

// Reads secrets.toml of the account folder, lets `change` alter it and writes it back, one change at
// a time per keeper; then the keeper's access keys are those written. Blocking work. Throws the
// reading or writing error (the keeper is unchanged then).
void change_secrets(const AppPaths& paths, SecretsKeeper& keeper, const std::function<void(Secrets&)>& change);

// Writes a plan's secrets in one change of secrets.toml; nothing when the plan is empty. Blocking
// work. Throws change_secrets' error (nothing is written then).
void file_secrets(const AppPaths& paths, SecretsKeeper& keeper, const SecretPlan& plan);

// Loads secrets.toml between the keeper's changes and keeps its access keys and the file's identity
// as it was just before the read, so that keys read here never replace those of a change written
// meanwhile. Blocking work. Throws load_secrets' error (the
// keeper is unchanged then).
Secrets load_secrets_kept(const AppPaths& paths, SecretsKeeper& keeper);

// load_secrets_kept for an answer that degrades instead of failing: nothing (and a warning in the log)
// when secrets.toml cannot be read. Blocking work.
std::optional<Secrets> load_secrets_if_readable(const AppPaths& paths, SecretsKeeper& keeper);

// Removes the named secrets once nothing refers to them any more, in one change of secrets.toml. A
// failure leaves them filed, unused, and is logged rather than thrown: what used them is gone all the
// same. Blocking work.
void forget_secrets(const AppPaths& paths, SecretsKeeper& keeper, const std::vector<std::string>& names);

}  // namespace corvane
