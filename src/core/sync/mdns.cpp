#include "core/sync/mdns.hpp"

namespace corvane {

struct MdnsDiscovery::Impl {};

MdnsDiscovery::MdnsDiscovery(std::function<std::shared_ptr<EngineState>()>) : impl_(std::make_unique<Impl>()) {}
MdnsDiscovery::~MdnsDiscovery() = default;

}  // namespace corvane
