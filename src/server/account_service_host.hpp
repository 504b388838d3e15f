// Hosting the account service (src/account_service/): under /account/ of the node's own listener,
// where it is exempt from the node's access key (the service checks its own tokens), and alone for
// a server (--account-service), on a listener of its own with the same /account/ address.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "account_service/account_service.hpp"
#include "server/api/router.hpp"

namespace corvane {

class BlockingPool;

namespace http {
class HttpServer;
}

// The service's folder inside a node's data folder.
std::filesystem::path hosted_account_service_dir(const std::filesystem::path& data_dir);

// Adds the service's routes to `router`: every method on /account/*rest (bodies up to the service's
// largest) and, with `codes_route` (a node, whose guard keeps its API to its own people), GET
// /api/account/service-codes: the codes the service could not e-mail, for the host's own page.
void mount_account_service(http::Router& router, std::shared_ptr<account_service::AccountService> service,
                           bool codes_route);

// The service alone: its folder, its listener and io threads; serves until destroyed. Every caller
// counts as not yet proven, so their bodies share that budget (http::HeldBodies).
class AccountServiceServer {
public:
    AccountServiceServer(std::filesystem::path dir, const std::string& bind, uint16_t port,
                         account_service::ServiceOptions options = {}, unsigned threads = 2);
    ~AccountServiceServer();
    AccountServiceServer(const AccountServiceServer&) = delete;
    AccountServiceServer& operator=(const AccountServiceServer&) = delete;

    uint16_t port() const;
    account_service::AccountService& service() { return *service_; }
    // Wakes the held calls, then stops serving.
    void stop();

private:
    std::shared_ptr<BlockingPool> blocking_;
    std::shared_ptr<account_service::AccountService> service_;
    std::shared_ptr<const http::Router> router_;
    std::unique_ptr<http::HttpServer> server_;
};

}  // namespace corvane
