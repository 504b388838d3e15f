// The operations of the account service that run on the blocking pool: each takes its call (the
// database held, the signed-in caller, the request) and gives its answer as JSON text, or throws
// Error with the status of its refusal. Grouped by file: signing in (ops_sign_in.cpp), the account,
// its devices and its small records (ops_account.cpp), the mailbox, backups, people and shared chats
// (ops_data.cpp). The relay tunnel's operations wait, so the dispatcher (account_service.cpp) runs
// them itself.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "account_service/service_records.hpp"
#include "account_service/service_state.hpp"

namespace corvane::account_service {

struct Op {
    State& state;
    std::unique_lock<std::mutex>& lock;  // held while `db` is used; let go around slow work (hashing, mail)
    sql::Database& db;
    const Caller* caller;  // set for signed-in operations
    const ServiceRequest& request;
    int64_t now;

    const Caller& who() const { return *caller; }
    // The database, taking the lock again when it was let go.
    sql::Database& held() {
        if (!lock.owns_lock()) lock.lock();
        return db;
    }
};

using OpFn = std::string (*)(Op&);

// ---- shared reading of the account's records ----

AccountInfo account_info(sql::Database& db, const std::string& account);
// The device's name, unique among the account's other devices ("Name (2)" for a second "Name").
std::string unique_device_name(sql::Database& db, const std::string& account, const std::string& node_id,
                               const std::string& wanted);
// The kind of device a platform names: "phone" for phones, "browser" for a web copy, else "desktop".
std::string device_kind(std::string_view platform);
// Whether the account's device `node_id` belongs to it (a device row).
bool has_device(sql::Database& db, const std::string& account, const std::string& node_id);
// The account's devices, as `devices` lists them for the caller.
std::vector<DeviceEntry> device_entries(Op& op, const std::string& account);
// Refuses (403) a node id that is not the caller's own device.
void require_own_node(const Op& op, const std::string& node_id);
// The caller's people, as `people_list` answers.
PeopleList people_of(Op& op);
// Refuses (400) a password that is not the account's; counts the attempt.
void check_account_password(Op& op, const std::string& account, const std::string& password);
// Every record of the account goes; the caller holds a transaction, and removes the files given
// (its stored backup and uploads) once it has committed.
std::vector<std::filesystem::path> delete_account_data(Op& op, const std::string& account);

// ---- signing in (ops_sign_in.cpp) ----
std::string op_status(Op&);
std::string op_signup_code(Op&);
std::string op_signup(Op&);
std::string op_login(Op&);
std::string op_login_code(Op&);
std::string op_reset_request(Op&);
std::string op_reset(Op&);
std::string op_logout(Op&);
std::string op_logout_all(Op&);
std::string op_approval_status(Op&);
std::string op_approval_target(Op&);
std::string op_approval_email(Op&);
std::string op_approval_code(Op&);
std::string op_approval_decide(Op&);
std::string op_approve_setting(Op&);
std::string op_events(Op&);
std::string op_verify_password(Op&);
std::string op_update(Op&);
std::string op_delete(Op&);
std::string op_totp_status(Op&);
std::string op_totp_begin(Op&);
std::string op_totp_confirm(Op&);
std::string op_totp_disable(Op&);

// ---- the account and its devices (ops_account.cpp) ----
std::string op_me(Op&);
std::string op_export(Op&);
std::string op_devices(Op&);
std::string op_device_rename(Op&);
std::string op_device_signout(Op&);
std::string op_nodes(Op&);
std::string op_node_forget(Op&);
std::string op_node_register(Op&);
std::string op_invite_list(Op&);
std::string op_invite_create(Op&);
std::string op_notify_status(Op&);
std::string op_notify_join(Op&);
std::string op_content(Op&);
std::string op_report(Op&);
std::string op_feedback(Op&);
std::string op_support(Op&);
std::string op_hook_url(Op&);
std::string op_hook_drain(Op&);

// ---- the mailbox, backups, people and shared chats (ops_data.cpp) ----
std::string op_mail_list(Op&);
std::string op_mail_get(Op&);
std::string op_mail_put(Op&);
std::string op_mail_del(Op&);
std::string op_backup_begin(Op&);
std::string op_backup_end(Op&);
std::string op_backup_info(Op&);
std::string op_backup_delete(Op&);
std::string op_people_list(Op&);
std::string op_people_invite(Op&);
std::string op_people_answer(Op&);
std::string op_people_remove(Op&);
std::string op_people_handle(Op&);
std::string op_people_keys_get(Op&);
std::string op_people_keys_put(Op&);
std::string op_shared_list(Op&);
std::string op_shared_create(Op&);
std::string op_shared_add(Op&);
std::string op_shared_post(Op&);
std::string op_shared_since(Op&);
std::string op_shared_remove(Op&);
std::string op_shared_delete(Op&);

// The raw transfers of backups: a stored part (`id`, index `i`), and the stored copy's file.
void store_backup_part(Op& op, const std::string& id, const std::string& index);
std::filesystem::path stored_backup_file(Op& op);

// A posted request for one of the account's hook boxes (no key: the box name is its secret).
void push_to_account_box(Op& op, const std::string& box);

}  // namespace corvane::account_service
