// Backups of the account: local backup files in a folder of the person's choosing
// (/api/account/backup/local...) and the account service's stored copy (/api/account/backup...),
// each made now, listed or described, and restored keeping this computer's sign-in.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> get_local_backups(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> save_local_backups(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> make_local_backup_now(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> restore_local_backup(std::shared_ptr<NodeContext> node, http::Request& request);

http::asio::awaitable<http::Response> get_cloud_backup(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> upload_cloud_backup_route(std::shared_ptr<NodeContext> node,
                                                                http::Request& request);
http::asio::awaitable<http::Response> delete_cloud_backup(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> restore_cloud_backup(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
