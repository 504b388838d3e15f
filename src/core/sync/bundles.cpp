#include "core/sync/bundles.hpp"

#include "core/common/error.hpp"

namespace corvane {

namespace asio = boost::asio;

asio::awaitable<Manifest> own_manifest(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>) {
    throw Error("not built yet");
    co_return Manifest{};
}
asio::awaitable<Bundle> bundle_for_pull(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>, PullRequest) {
    throw Error("not built yet");
    co_return Bundle{};
}
asio::awaitable<Bundle> bundle_since(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>, std::string) {
    throw Error("not built yet");
    co_return Bundle{};
}
asio::awaitable<ApplyReport> apply_bundle(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>, Bundle) {
    throw Error("not built yet");
    co_return ApplyReport{};
}
std::pair<std::vector<Bundle>, uint64_t> split_bundle(const Bundle&, uint64_t) { throw Error("not built yet"); }

}  // namespace corvane
