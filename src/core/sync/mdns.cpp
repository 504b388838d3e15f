#include "core/sync/mdns.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/state/state.hpp"
#include "core/sync/sync_shared.hpp"

namespace corvane {

namespace {

constexpr const char* kServiceType = "_cvn-node._tcp";
constexpr int kWaitMs = 5'000;                           // one wait of the event loop
constexpr std::chrono::milliseconds kFirstWait{2'000};   // before the first announcement
constexpr std::chrono::milliseconds kRetryWait{5'000};   // after the responder could not be reached

// What this computer announces, copied from the engine state at the start of a session.
struct Announcement {
    std::string id;
    std::string name;
    uint16_t port = 0;
};

// "a.b.c.d:port" for an IPv4 address outside 127/8; nothing for any other address (IPv6 addresses
// reach peers through what they announce themselves).
std::optional<std::string> dialable(const AvahiAddress& address, uint16_t port) {
    if (address.proto != AVAHI_PROTO_INET) return std::nullopt;
    char text[AVAHI_ADDRESS_STR_MAX];
    if (!avahi_address_snprint(text, sizeof text, &address)) return std::nullopt;
    if ((reinterpret_cast<const uint8_t*>(&address.data.ipv4.address))[0] == 127) return std::nullopt;
    return fmt::format("{}:{}", text, port);
}

// One connection to the responder for one engine state: the announcement, the browser, and what
// was found, per computer and per (interface, protocol) on which it was seen.
class MdnsSession {
public:
    MdnsSession(std::shared_ptr<EngineState> engine, Announcement own) : engine_(std::move(engine)), own_(std::move(own)) {}
    ~MdnsSession() {
        if (client_) avahi_client_free(client_);  // frees the group, the browser and the resolvers too
        if (poll_) avahi_simple_poll_free(poll_);
        // What this session found is not kept up any more.
        std::lock_guard lock(engine_->sync_shared->discovered_mutex);
        for (const auto& [id, seen] : found_) engine_->sync_shared->discovered.erase(id);
    }

    // False (with the reason logged at debug level) when the responder cannot be reached.
    bool open() {
        poll_ = avahi_simple_poll_new();
        if (!poll_) {
            spdlog::debug("mDNS unavailable: no event loop");
            return false;
        }
        int error = 0;
        client_ = avahi_client_new(avahi_simple_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &MdnsSession::on_client, this, &error);
        if (!client_) {
            spdlog::debug("mDNS unavailable: {}", avahi_strerror(error));
            return false;
        }
        return true;
    }

    AvahiSimplePoll* poll() const { return poll_; }
    // Whether the session can go on: the responder did not fail for good.
    bool alive() const { return !failed_; }

private:
    static void on_client(AvahiClient* client, AvahiClientState state, void* self) {
        static_cast<MdnsSession*>(self)->client_changed(client, state);
    }

    void client_changed(AvahiClient* client, AvahiClientState state) {
        client_ = client;  // the callback may come before avahi_client_new has returned
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            announce();
            browse();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            if (group_) avahi_entry_group_reset(group_);
            break;
        case AVAHI_CLIENT_FAILURE:
            spdlog::debug("mDNS unavailable: {}", avahi_strerror(avahi_client_errno(client)));
            failed_ = true;
            break;
        case AVAHI_CLIENT_CONNECTING:
            // NO_FAIL: waiting for the responder to appear.
            break;
        }
    }

    void announce() {
        if (!group_) group_ = avahi_entry_group_new(client_, &MdnsSession::on_group, this);
        if (!group_) {
            spdlog::warn("mDNS service info: {}", avahi_strerror(avahi_client_errno(client_)));
            return;
        }
        if (!avahi_entry_group_is_empty(group_)) return;
        std::string txt = "name=" + own_.name;
        int rc = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                               own_.id.c_str(), kServiceType, nullptr, nullptr, own_.port,
                                               txt.c_str(), nullptr);
        if (rc < 0) {
            spdlog::warn("mDNS register: {}", avahi_strerror(rc));
            return;
        }
        rc = avahi_entry_group_commit(group_);
        if (rc < 0) spdlog::warn("mDNS register: {}", avahi_strerror(rc));
    }

    static void on_group(AvahiEntryGroup*, AvahiEntryGroupState state, void*) {
        if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
            spdlog::warn("mDNS register: the announcement was refused");
    }

    void browse() {
        if (browser_) return;
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kServiceType, nullptr,
                                             AvahiLookupFlags(0), &MdnsSession::on_browse, this);
        if (!browser_) {
            spdlog::warn("mDNS browse: {}", avahi_strerror(avahi_client_errno(client_)));
            failed_ = true;
        }
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                          AvahiLookupResultFlags, void* self) {
        static_cast<MdnsSession*>(self)->browsed(interface, protocol, event, name, type, domain);
    }

    void browsed(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                 const char* type, const char* domain) {
        if (event == AVAHI_BROWSER_FAILURE) {
            spdlog::warn("mDNS browse: {}", avahi_strerror(avahi_client_errno(client_)));
            failed_ = true;
            return;
        }
        if (!name || own_.id == name) return;  // our own announcement
        if (event == AVAHI_BROWSER_NEW) {
            // Freed in its callback; the client frees one still running when the session ends.
            if (!avahi_service_resolver_new(client_, interface, protocol, name, type, domain, protocol,
                                            AvahiLookupFlags(0), &MdnsSession::on_resolve, this))
                spdlog::debug("mDNS resolve {}: {}", name, avahi_strerror(avahi_client_errno(client_)));
        } else if (event == AVAHI_BROWSER_REMOVE) {
            forget(name, {interface, protocol});
        }
    }

    static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
                           const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                           AvahiLookupResultFlags, void* self) {
        if (event == AVAHI_RESOLVER_FOUND && name && address)
            static_cast<MdnsSession*>(self)->resolved(name, {interface, protocol}, *address, port, txt);
        avahi_service_resolver_free(resolver);
    }

    using Where = std::pair<AvahiIfIndex, AvahiProtocol>;

    void resolved(const std::string& name, Where where, const AvahiAddress& address, uint16_t port,
                  AvahiStringList* txt) {
        auto& seen = found_[name];
        seen.erase(where);
        if (auto text = dialable(address, port)) seen[where] = *text;
        std::string shown = name;
        if (AvahiStringList* item = avahi_string_list_find(txt, "name")) {
            char* key = nullptr;
            char* value = nullptr;
            if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0) {
                shown = value ? value : "";
                avahi_free(key);
                avahi_free(value);
            }
        }
        std::vector<std::string> list = publish(name);
        std::string quoted;
        for (const auto& a : list) quoted += (quoted.empty() ? "\"" : ", \"") + a + "\"";
        spdlog::info("mDNS: node {} at [{}]", shown, quoted);
    }

    void forget(const std::string& name, Where where) {
        auto it = found_.find(name);
        if (it == found_.end()) return;
        it->second.erase(where);
        if (!it->second.empty()) {
            publish(name);
            return;
        }
        found_.erase(it);
        std::lock_guard lock(engine_->sync_shared->discovered_mutex);
        engine_->sync_shared->discovered.erase(name);
    }

    // Puts the computer's addresses, sorted and each once, into the discovered-address map.
    std::vector<std::string> publish(const std::string& name) {
        std::set<std::string> unique;
        for (const auto& [where, text] : found_[name]) unique.insert(text);
        std::vector<std::string> list(unique.begin(), unique.end());
        engine_->sync_shared->set_discovered(name, list);
        return list;
    }

    std::shared_ptr<EngineState> engine_;
    Announcement own_;
    AvahiSimplePoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    bool failed_ = false;
    std::map<std::string, std::map<Where, std::string>> found_;
};

}  // namespace

struct MdnsDiscovery::Impl {
    std::function<std::shared_ptr<EngineState>()> current;
    std::mutex mutex;  // guards stop and poll
    std::condition_variable woken;
    bool stop = false;
    AvahiSimplePoll* poll = nullptr;  // the running session's, for a wake-up from another thread
    std::thread thread;

    // Waits `time` unless a stop comes first; true when stopping.
    bool wait(std::chrono::milliseconds time) {
        std::unique_lock lock(mutex);
        return woken.wait_for(lock, time, [this] { return stop; });
    }
    bool stopping() {
        std::lock_guard lock(mutex);
        return stop;
    }

    void run() {
        pthread_setname_np(pthread_self(), "cvn-mdns");
        if (wait(kFirstWait)) return;
        while (!stopping()) {
            std::shared_ptr<EngineState> engine = current ? current() : nullptr;
            if (engine && !engine->retired.load()) session(engine);
            if (wait(kRetryWait)) return;
        }
    }

    // Announces and browses for `engine` until it is retired or replaced, the responder fails, or a
    // stop comes.
    void session(const std::shared_ptr<EngineState>& engine) {
        Announcement own;
        {
            auto config = engine->config.read_blocking();
            own.id = config->node.id;
            own.name = config->node.name;
        }
        own.port = node_api_port(*engine);
        MdnsSession s(engine, own);
        if (!s.open()) return;
        {
            std::lock_guard lock(mutex);
            if (stop) return;
            poll = s.poll();
        }
        while (s.alive() && !engine->retired.load() && (!current || current() == engine)) {
            if (avahi_simple_poll_iterate(s.poll(), kWaitMs) != 0) break;  // quit or a broken loop
            if (stopping()) break;
        }
        std::lock_guard lock(mutex);
        poll = nullptr;
    }
};

MdnsDiscovery::MdnsDiscovery(std::function<std::shared_ptr<EngineState>()> current)
    : impl_(std::make_unique<Impl>()) {
    impl_->current = std::move(current);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

MdnsDiscovery::~MdnsDiscovery() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop = true;
        if (impl_->poll) avahi_simple_poll_wakeup(impl_->poll);
    }
    impl_->woken.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace corvane
