#include "core/providers/local.hpp"

#include "core/providers/openai.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

class LocalProvider final : public Provider {
public:
    LocalProvider(std::shared_ptr<LocalModelHandle> handle, std::shared_ptr<HttpClient> client,
                  std::shared_ptr<ProviderCaches> caches)
        : handle_(std::move(handle)), runner_(make_runner_client(*handle_, std::move(client), std::move(caches))) {}

    const std::string& id() const override { return id_; }
    Locality locality() const override { return Locality::local; }

    bool sees_images(const std::string& model) const override {
        auto info = handle_->find(model);
        return info && info->sees_images;
    }
    Ability sees_images_known(const std::string& model) const override {
        return sees_images(model) ? Ability::yes : Ability::no;
    }
    bool uses_tools(const std::string& model) const override {
        auto info = handle_->find(model);
        return info && info->uses_tools;
    }

    asio::awaitable<std::vector<ProviderModel>> models() const override {
        std::vector<ProviderModel> out;
        std::lock_guard lk(handle_->mu);
        for (const auto& [name, info] : handle_->installed) {
            ProviderModel m = make_provider_model(id_, name, Locality::local);
            m.size_bytes = info.size_bytes;
            out.push_back(std::move(m));
        }
        co_return out;
    }

    asio::awaitable<ChatStreamPtr> chat(ChatRequest request) const override {
        co_return co_await runner_->chat(std::move(request));
    }

private:
    static std::shared_ptr<OpenAiProvider> make_runner_client(const LocalModelHandle& handle,
                                                              std::shared_ptr<HttpClient> client,
                                                              std::shared_ptr<ProviderCaches> caches) {
        ProviderConfig c;
        c.kind = ProviderKind::openai_compat;
        c.base_url = handle.runner_base_url;
        c.locality = Locality::local;
        return new_openai_provider("local", c, std::nullopt, std::move(client), std::move(caches));
    }

    std::string id_ = "local";
    std::shared_ptr<LocalModelHandle> handle_;
    std::shared_ptr<OpenAiProvider> runner_;
};

}  // namespace

std::optional<LocalModelInfo> LocalModelHandle::find(const std::string& model) const {
    std::lock_guard lk(mu);
    auto it = installed.find(model);
    if (it == installed.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<LocalModelHandle> new_local_model_handle(const AppPaths& paths, std::shared_ptr<RunnerTable> runners) {
    auto h = std::make_shared<LocalModelHandle>();
    h->paths = paths;
    h->data_dir = paths.data_dir;
    h->runners = std::move(runners);
    return h;
}

ProviderPtr local_provider(std::shared_ptr<LocalModelHandle> handle, std::shared_ptr<HttpClient> client,
                           std::shared_ptr<ProviderCaches> caches) {
    return std::make_shared<LocalProvider>(std::move(handle), std::move(client), std::move(caches));
}

}  // namespace corvane
