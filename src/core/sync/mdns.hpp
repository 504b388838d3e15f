// Discovery on the local network: this computer announces itself as "_cvn-node._tcp" (instance name
// its node id, TXT "name=<its name>", the node API's port) and browses the same type; what it finds
// fills `discovered` of the engine state's shared sync state. Runs on a thread of its own
// ("cvn-mdns") through the system's mDNS responder; without one it stays quiet and retries.
#pragma once
#include <functional>
#include <memory>

namespace corvane {

struct EngineState;

class MdnsDiscovery {
public:
    // Starts the thread; it follows the engine state that `current` gives at each pass (an account
    // switch hands discovery to the new state).
    explicit MdnsDiscovery(std::function<std::shared_ptr<EngineState>()> current);
    ~MdnsDiscovery();  // stops and joins the thread
    MdnsDiscovery(const MdnsDiscovery&) = delete;
    MdnsDiscovery& operator=(const MdnsDiscovery&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
