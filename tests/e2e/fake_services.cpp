// The local fakes of the browser tests as one program: the account service (FakeAccountService)
// and one more scriptable site (FakeHttpServer) that stands in for the model hub, the release
// manifest and the interface-pack site. It prints one line of JSON,
//   {"account": "<service url>", "site": "<site url>"}
// and serves until its standard input closes (the test that started it ended) or it is killed.
//
// A test scripts both through POST routes of the account server (JSON bodies, JSON answers):
//   /control/answer    {op, status, body, once}   a standing (or one-shot) answer for an op
//   /control/clear     {op}                       back to the built-in answer
//   /control/calls     {op}                       [{body, authorization}] of every call of that op
//   /control/nodes     {nodes: [FakeAccountNode]} what `nodes` lists
//   /control/person    {token, account, name, handle, email}   an account of the people ops
//   /control/connect   {a, b}                     two accounts made people of each other
//   /control/starter   {models: [ids]}            the starter provider's models
//   /control/manifest  {manifest}                 the release manifest (/version.json) beside the
//                                                 account service, which the update check reads
//                                                 (null: this build's version, no newer one)
//   /control/site      {method, path, status, type, body, pieces, delay_ms, hang}
//                                                 a standing reply of the site
//   /control/site-file {path, size, head, piece, delay_ms}
//                                                 a file served with ranges, `size` bytes: `head`
//                                                 (base64) then zero bytes, `piece` bytes every
//                                                 `delay_ms`
//   /control/site-calls {method, path}            [{target, headers}] the site received
//   /control/mail      {user, password, subjects} real mail and calendar servers on loopback for
//                                                 one user (started once): Dovecot with those
//                                                 messages in the INBOX, the SMTP receiver and
//                                                 Radicale with a calendar "home"; answers
//                                                 {ready, why, imap_port, smtp_port, calendar_url,
//                                                 ca_file} (the program trusts ca_file by MG_CA_FILE)
//   /control/site-bodies {method, path}           [{target, body}] the site received
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "support/fake_account_service.hpp"
#include "support/fake_http_server.hpp"
#include "support/mail_servers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using corvane::test::FakeAccountNode;
using corvane::test::FakeAccountService;
using corvane::test::FakeHttpServer;
using corvane::test::FakeReply;
using corvane::test::RangeFileOptions;
using corvane::test::RecordedRequest;
using nlohmann::json;

json body_of(const RecordedRequest& r) {
    json v = json::parse(r.body, nullptr, false);
    return v.is_discarded() || !v.is_object() ? json::object() : v;
}

std::string text(const json& o, const char* name, const std::string& fallback = "") {
    return o.contains(name) && o[name].is_string() ? o[name].get<std::string>() : fallback;
}

int64_t number(const json& o, const char* name, int64_t fallback) {
    return o.contains(name) && o[name].is_number_integer() ? o[name].get<int64_t>() : fallback;
}

FakeReply ok() { return FakeReply::json(200, R"({"ok":true})"); }

// The reply a control body describes: a JSON body (any value) or text pieces with a type.
FakeReply reply_of(const json& b) {
    const int status = static_cast<int>(number(b, "status", 200));
    if (b.value("hang", false)) return FakeReply::hang();
    FakeReply r;
    const std::string type = text(b, "type");
    if (b.contains("pieces") && b["pieces"].is_array()) {
        std::vector<std::string> pieces;
        for (const auto& p : b["pieces"]) pieces.push_back(p.is_string() ? p.get<std::string>() : p.dump());
        r = FakeReply::pieces(std::move(pieces), type.empty() ? "text/event-stream" : type);
    } else if (b.contains("body") && !b["body"].is_string()) {
        r = FakeReply::json(status, b["body"].dump());
    } else {
        r = FakeReply::text(status, text(b, "body"));
        if (!type.empty()) r.headers = {{"Content-Type", type}};
    }
    r.status = status;
    r.delay = std::chrono::milliseconds(number(b, "delay_ms", 0));
    return r;
}

// The mail and calendar servers of /control/mail, ended with the program.
struct MailWorld {
    corvane::test::TempDir dir;
    corvane::test::TestCertificates certs = corvane::test::make_test_certificates(dir.path() / "certs");
    std::unique_ptr<corvane::test::DovecotServer> dovecot;
    std::unique_ptr<corvane::test::SmtpReceiver> smtp;
    std::unique_ptr<corvane::test::RadicaleServer> radicale;
    std::string calendar_url;
};

json start_mail(std::unique_ptr<MailWorld>& world, const json& b) {
    const std::string user = text(b, "user", "ann@example.test");
    const std::string password = text(b, "password", "secret1");
    if (!world) {
        world = std::make_unique<MailWorld>();
        MailWorld& w = *world;
        w.dovecot = std::make_unique<corvane::test::DovecotServer>(w.dir.path() / "dovecot", w.certs);
        corvane::test::SmtpReceiver::Options smtp;
        smtp.users = {{user, password}};
        w.smtp = std::make_unique<corvane::test::SmtpReceiver>(w.dir.path() / "smtp", w.certs, smtp);
        w.radicale = std::make_unique<corvane::test::RadicaleServer>(w.dir.path() / "radicale",
            std::vector<std::pair<std::string, std::string>>{{user, password}});
        if (w.dovecot->ready()) {
            w.dovecot->add_user(user, password);
            for (const auto& s : b.value("subjects", json::array())) {
                if (!s.is_string()) continue;
                w.dovecot->append(user, password, "INBOX",
                                  "From: Bob <bob@example.test>\r\nTo: " + user + "\r\nSubject: " + s.get<std::string>() +
                                      "\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\n\r\nHello there.\r\n");
            }
        }
        if (w.radicale->ready()) w.calendar_url = w.radicale->make_calendar(user, password, "home");
    }
    MailWorld& w = *world;
    std::string why = !w.dovecot->ready() ? w.dovecot->why() : !w.smtp->ready() ? w.smtp->why() : w.radicale->why();
    return {{"ready", w.dovecot->ready() && w.smtp->ready() && w.radicale->ready()}, {"why", why},
            {"imap_port", w.dovecot->imap_port()}, {"smtp_port", w.smtp->port()},
            {"calendar_url", w.calendar_url}, {"ca_file", w.certs.ca_file.string()}};
}

json header_list(const RecordedRequest& r) {
    json out = json::object();
    for (const auto& [k, v] : r.headers) out[corvane::ascii_lower(k)] = v;
    return out;
}

void install_controls(FakeAccountService& account, FakeHttpServer& site, std::unique_ptr<MailWorld>& mail) {
    auto& server = account.server;
    auto route = [&server](const char* path, std::function<FakeReply(const json&)> fn) {
        server.on("POST", path, [fn](const RecordedRequest& r) { return fn(body_of(r)); });
    };
    route("/control/answer", [&account](const json& b) {
        FakeReply reply = b.contains("body") && !b["body"].is_string()
                              ? FakeReply::json(static_cast<int>(number(b, "status", 200)), b["body"].dump())
                              : reply_of(b);
        if (b.value("once", false))
            account.answer_once(text(b, "op"), std::move(reply));
        else
            account.answer(text(b, "op"), std::move(reply));
        return ok();
    });
    route("/control/clear", [&account](const json& b) {
        account.clear(text(b, "op"));
        return ok();
    });
    route("/control/calls", [&account](const json& b) {
        json out = json::array();
        for (const auto& r : account.calls(text(b, "op"))) {
            json parsed = json::parse(r.body, nullptr, false);
            out.push_back({{"body", parsed.is_discarded() ? json(r.body) : parsed},
                           {"authorization", r.header("authorization").value_or("")}});
        }
        return FakeReply::json(200, out.dump());
    });
    route("/control/nodes", [&account](const json& b) {
        std::vector<FakeAccountNode> nodes;
        for (const auto& n : b.value("nodes", json::array())) {
            FakeAccountNode node;
            node.node_id = text(n, "node_id");
            node.name = text(n, "name");
            node.wrapped_key = text(n, "wrapped_key");
            node.online = n.value("online", true);
            node.kind = text(n, "kind", "desktop");
            for (const auto& a : n.value("addresses", json::array()))
                if (a.is_string()) node.addresses.push_back(a.get<std::string>());
            nodes.push_back(std::move(node));
        }
        account.set_nodes(std::move(nodes));
        return ok();
    });
    route("/control/person", [&account](const json& b) {
        account.add_person_account(text(b, "token"), text(b, "account"), text(b, "name"), text(b, "handle"),
                                   text(b, "email"));
        return ok();
    });
    route("/control/connect", [&account](const json& b) {
        account.connect_people(text(b, "a"), text(b, "b"));
        return ok();
    });
    route("/control/starter", [&account](const json& b) {
        std::vector<std::string> ids;
        for (const auto& m : b.value("models", json::array()))
            if (m.is_string()) ids.push_back(m.get<std::string>());
        account.starter_models(ids);
        return ok();
    });
    route("/control/manifest", [&account](const json& b) {
        account.set_manifest(b.value("manifest", json()));
        return ok();
    });
    route("/control/site", [&site](const json& b) {
        site.on(text(b, "method", "GET"), text(b, "path", "/"), reply_of(b));
        return ok();
    });
    route("/control/site-file", [&site](const json& b) {
        const auto size = static_cast<size_t>(number(b, "size", 0));
        auto bytes = std::make_shared<std::string>(size, '\0');
        const std::string head = corvane::base64_decode(text(b, "head")).value_or("");
        bytes->replace(0, std::min(head.size(), size), head.substr(0, std::min(head.size(), size)));
        RangeFileOptions options;
        options.piece = static_cast<size_t>(number(b, "piece", 64 * 1024));
        options.delay = std::chrono::milliseconds(number(b, "delay_ms", 0));
        site.on("GET", text(b, "path", "/"),
                corvane::test::range_file_handler(bytes, [options](const RecordedRequest&) { return options; }));
        return ok();
    });
    route("/control/site-calls", [&site](const json& b) {
        json out = json::array();
        for (const auto& r : site.requests(text(b, "method", "GET"), text(b, "path", "/")))
            out.push_back({{"target", r.target}, {"headers", header_list(r)}});
        return FakeReply::json(200, out.dump());
    });
    route("/control/mail", [&mail](const json& b) { return FakeReply::json(200, start_mail(mail, b).dump()); });
    // The bodies the site received on one route (the carrier's /v2/messages and /v2/calls when the
    // program's MG_TELNYX_BASE points at the site): [{target, body}], JSON bodies parsed.
    route("/control/site-bodies", [&site](const json& b) {
        json out = json::array();
        for (const auto& r : site.requests(text(b, "method", "POST"), text(b, "path", "/"))) {
            json parsed = json::parse(r.body, nullptr, false);
            out.push_back({{"target", r.target}, {"body", parsed.is_discarded() ? json(r.body) : parsed}});
        }
        return FakeReply::json(200, out.dump());
    });
}

}  // namespace

int main() {
    FakeAccountService account;
    FakeHttpServer site;
    std::unique_ptr<MailWorld> mail;
    install_controls(account, site, mail);
    std::cout << json{{"account", account.service_url()}, {"site", site.url()}}.dump() << std::endl;
    // Serves until the test's end of the pipe closes.
    char buffer[256];
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) continue;
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
    return 0;
}
