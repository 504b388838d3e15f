#include "core/people/people_keys.hpp"

#include <sodium.h>

#include <atomic>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/keys/account_keys.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/store/store.hpp"
#include "core/sync/team_key.hpp"
#include "core/record/members.hpp"

namespace corvane {

Key32::~Key32() { sodium_memzero(bytes.data(), bytes.size()); }

namespace {

void sodium_ready() {
    static const int ready = sodium_init();
    (void)ready;
}

// A std::string whose bytes are wiped when it goes.
struct WipedText {
    std::string text;
    ~WipedText() {
        if (!text.empty()) sodium_memzero(text.data(), text.size());
    }
};

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::string_view view_of(const Key32& key) {
    return {reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()};
}

Key32 key_from(std::string_view bytes) {
    Key32 key;
    std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
    return key;
}

// RFC 7748 clamping of a private scalar, made on a copy.
Key32 clamped(const Key32& private_key) {
    Key32 scalar = private_key;
    scalar.bytes[0] &= 0xF8;
    scalar.bytes[31] &= 0x7F;
    scalar.bytes[31] |= 0x40;
    return scalar;
}

Key32 public_of(const Key32& private_key) {
    sodium_ready();
    const Key32 scalar = clamped(private_key);
    Key32 pub;
    crypto_scalarmult_base(pub.bytes.data(), scalar.bytes.data());
    return pub;
}

// X25519 of the clamped private key and a public key. A low-order public key gives all zeros
// (libsodium refuses it); the exchange is then still made with those bytes, so that a wrap made for
// such a key simply never opens anywhere else.
Key32 shared_secret(const Key32& private_key, const Key32& public_key) {
    sodium_ready();
    const Key32 scalar = clamped(private_key);
    Key32 secret;
    if (crypto_scalarmult(secret.bytes.data(), scalar.bytes.data(), public_key.bytes.data()) != 0)
        sodium_memzero(secret.bytes.data(), secret.bytes.size());
    return secret;
}

Key32 random_key() {
    sodium_ready();
    Key32 key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    return key;
}

std::string base64_of(const Key32& key) { return base64_encode(view_of(key)); }

// ---- load_people_keys' steps ----

Key32 open_stored_private(const WrapKey& wrap, std::string_view sealed) {
    WipedText opened{open_sealed(wrap, sealed)};
    if (opened.text.size() != 32) throw Error(kStoredKeyNot32Bytes);
    return key_from(opened.text);
}

// Stores the key as the secret, replacing an older value, in one read-change-write of the store.
boost::asio::awaitable<void> store_private(const std::shared_ptr<EngineState>& engine, BlockingPool& blocking,
                                           const Key32& key) {
    auto job = [engine, text = WipedText{base64_of(key)}] {
        change_secrets(engine->app_paths, engine->secrets,
                       [&](Secrets& secrets) { secrets[kPeoplePrivateKeySecret] = text.text; });
    };
    co_await run_blocking(blocking, std::move(job));
}

// The private key the secret store holds, if any.
boost::asio::awaitable<std::optional<Key32>> read_stored_private(const std::shared_ptr<EngineState>& engine,
                                                                 BlockingPool& blocking) {
    auto read_stored = [engine]() -> std::optional<Key32> {
        Secrets secrets = load_secrets_kept(engine->app_paths, engine->secrets);
        std::optional<Key32> key;
        auto it = secrets.find(kPeoplePrivateKeySecret);
        if (it != secrets.end()) key = decode_key32(it->second);
        for (auto& [name, value] : secrets)
            if (!value.empty()) sodium_memzero(value.data(), value.size());
        return key;
    };
    co_return co_await run_blocking(blocking, std::move(read_stored));
}

// The wrap key wiped when it goes.
struct HeldWrap {
    WrapKey key{};
    ~HeldWrap() { sodium_memzero(key.data(), key.size()); }
};

// The wrap key; without it this computer cannot open the published pair.
boost::asio::awaitable<std::shared_ptr<HeldWrap>> read_wrap_key(const std::shared_ptr<EngineState>& engine,
                                                                BlockingPool& blocking) {
    auto read_wrap = [engine]() {
        auto held = std::make_shared<HeldWrap>();
        try {
            held->key = load_wrap_key(engine->app_paths);
        } catch (const std::exception&) {
            // Any reason (locked, unreadable) means the same to the person: the password is needed here.
            throw Error(kSignInOnThisDevice);
        }
        return held;
    };
    co_return co_await run_blocking(blocking, std::move(read_wrap));
}

// The pair another computer of the account published, opened with the wrap key and stored here;
// nothing when none is published.
boost::asio::awaitable<std::optional<Key32>> copy_published_private(const std::shared_ptr<EngineState>& engine,
                                                                    const std::shared_ptr<BlockingPool>& blocking,
                                                                    const WrapKey& wrap) {
    nlohmann::json empty = nlohmann::json::object();
    nlohmann::json got = co_await account_call(engine, blocking, "people_keys_get", std::move(empty), true);
    std::optional<std::string> sealed = json_str_field(got, "sealed_private");
    if (!sealed || sealed->empty()) co_return std::nullopt;
    Key32 key = open_stored_private(wrap, *sealed);
    co_await store_private(engine, *blocking, key);
    co_return key;
}

}  // namespace

boost::asio::awaitable<Key32> load_people_keys(std::shared_ptr<EngineState> engine,
                                               std::shared_ptr<BlockingPool> blocking) {
    // 1. The secret store.
    std::optional<Key32> stored = co_await read_stored_private(engine, *blocking);
    if (stored) co_return *stored;

    // 2. The wrap key.
    std::shared_ptr<HeldWrap> held_wrap = co_await read_wrap_key(engine, *blocking);
    const WrapKey* wrap = &held_wrap->key;

    // 3. The pair another computer of the account published.
    std::optional<Key32> published = co_await copy_published_private(engine, blocking, *wrap);
    if (published) co_return *published;

    // 4. A new pair, published sealed.
    Key32 fresh = random_key();
    nlohmann::json put{{"public", people_public_text(fresh)}, {"sealed_private", seal_data(*wrap, view_of(fresh))}};
    nlohmann::json put_answer = co_await account_call(engine, blocking, "people_keys_put", std::move(put), true);

    // 5. Another computer published first: adopt its pair.
    auto exists = put_answer.is_object() ? put_answer.find("exists") : put_answer.end();
    if (put_answer.is_object() && exists != put_answer.end() && exists->is_boolean() && exists->get<bool>()) {
        nlohmann::json again = nlohmann::json::object();
        nlohmann::json stored_pair = co_await account_call(engine, blocking, "people_keys_get", std::move(again), true);
        Key32 adopted = open_stored_private(*wrap, json_str_field(stored_pair, "sealed_private").value_or(""));
        co_await store_private(engine, *blocking, adopted);
        co_return adopted;
    }
    co_await store_private(engine, *blocking, fresh);
    co_return fresh;
}

boost::asio::awaitable<void> adopt_people_keys(std::shared_ptr<EngineState> engine,
                                               std::shared_ptr<BlockingPool> blocking) {
    try {
        std::optional<Key32> stored = co_await read_stored_private(engine, *blocking);
        if (stored) co_return;
        std::shared_ptr<HeldWrap> wrap = co_await read_wrap_key(engine, *blocking);
        std::optional<Key32> published = co_await copy_published_private(engine, blocking, wrap->key);
        (void)published;
    } catch (const std::exception& e) {
        spdlog::warn("the people key pair was not copied to this computer before the new password: {}", e.what());
    }
}

namespace {

// Publishes the private key this computer holds sealed under the current wrap key. `changed`: a new
// password was just taken, so the reseal mark is set anew first; otherwise only a set mark is acted
// on. The mark is cleared after a put that succeeded while it still holds the value read here.
boost::asio::awaitable<bool> publish_resealed(std::shared_ptr<EngineState> engine,
                                              std::shared_ptr<BlockingPool> blocking, bool changed) {
    struct Held {
        std::optional<Key32> key;
        std::optional<WrapKey> wrap;
        std::string mark;
        ~Held() {
            if (wrap) sodium_memzero(wrap->data(), wrap->size());
        }
    };
    auto read = [engine, changed]() {
        auto held = std::make_shared<Held>();
        Secrets secrets = load_secrets_kept(engine->app_paths, engine->secrets);
        auto key = secrets.find(kPeoplePrivateKeySecret);
        auto mark = secrets.find(kPeopleResealSecret);
        if (key == secrets.end()) {
            // No pair here to publish: a mark left behind has nothing to do.
            if (mark != secrets.end())
                change_secrets(engine->app_paths, engine->secrets,
                               [](Secrets& s) { s.erase(kPeopleResealSecret); });
        } else if (changed || mark != secrets.end()) {
            held->key = decode_key32(key->second);
            held->wrap = load_wrap_key(engine->app_paths);
            if (changed) {
                held->mark = base64_of(random_key());
                change_secrets(engine->app_paths, engine->secrets,
                               [&](Secrets& s) { s[kPeopleResealSecret] = held->mark; });
            } else {
                held->mark = mark->second;
            }
        }
        for (auto& [name, value] : secrets)
            if (!value.empty()) sodium_memzero(value.data(), value.size());
        return held;
    };
    // A retry beside a publication under way would put the pair twice; it is left to the next pass.
    struct UnderWay {
        std::atomic<int>& count;
        ~UnderWay() { count.fetch_sub(1); }
    } under_way{engine->account_memory->people_reseals};
    if (under_way.count.fetch_add(1) > 0 && !changed) co_return true;
    try {
        std::shared_ptr<Held> held = co_await run_blocking(*blocking, std::move(read));
        // A password change that began meanwhile publishes the pair itself.
        if (!changed && under_way.count.load() > 1) co_return true;
        if (!held->key) co_return true;
        // The service replaces the sealed copy of the pair whose public key it holds.
        nlohmann::json put{{"public", people_public_text(*held->key)},
                           {"sealed_private", seal_data(*held->wrap, view_of(*held->key))}};
        co_await account_call(engine, blocking, "people_keys_put", std::move(put), true);
        auto clear = [engine, mark = held->mark] {
            change_secrets(engine->app_paths, engine->secrets, [&](Secrets& s) {
                // A newer password change set it anew: that one's put is still to come.
                if (auto it = s.find(kPeopleResealSecret); it != s.end() && it->second == mark) s.erase(it);
            });
        };
        co_await run_blocking(*blocking, std::move(clear));
        co_return true;
    } catch (const std::exception& e) {
        spdlog::warn("the people key pair was not sealed again under the new password: {}", e.what());
    }
    co_return false;
}

}  // namespace

boost::asio::awaitable<bool> reseal_people_keys(std::shared_ptr<EngineState> engine,
                                                std::shared_ptr<BlockingPool> blocking) {
    co_return co_await publish_resealed(std::move(engine), std::move(blocking), true);
}

boost::asio::awaitable<bool> retry_people_reseal(std::shared_ptr<EngineState> engine,
                                                 std::shared_ptr<BlockingPool> blocking) {
    co_return co_await publish_resealed(std::move(engine), std::move(blocking), false);
}

Key32 new_chat_key() { return random_key(); }

std::string people_public_text(const Key32& private_key) { return base64_of(public_of(private_key)); }

Key32 decode_key32(std::string_view text) {
    WipedText bytes{base64_decode_checked(trim_whitespace(text))};
    if (bytes.text.size() != 32) throw Error(kKeyNot32Bytes);
    return key_from(bytes.text);
}

std::string people_safety_code(std::string_view first_public, std::string_view second_public) {
    sodium_ready();
    const Key32 first = decode_key32(first_public);
    const Key32 second = decode_key32(second_public);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, bytes_of(kSafetyCodeTag), kSafetyCodeTag.size());
    crypto_hash_sha256_update(&state, first.bytes.data(), first.bytes.size());
    crypto_hash_sha256_update(&state, second.bytes.data(), second.bytes.size());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    std::string code;
    code.reserve(14);
    for (int i = 0; i < 3; ++i) {
        const uint32_t n = (uint32_t{digest[4 * i]} << 24) | (uint32_t{digest[4 * i + 1]} << 16) |
                           (uint32_t{digest[4 * i + 2]} << 8) | uint32_t{digest[4 * i + 3]};
        char group[8];
        std::snprintf(group, sizeof group, "%04u", static_cast<unsigned>(n % 10000));
        if (i > 0) code += ' ';
        code += group;
    }
    return code;
}

Key32 share_wrap_kek(const Key32& shared, const Key32& ephemeral_public, const Key32& recipient_public) {
    sodium_ready();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, bytes_of(kChatKeyWrapTag), kChatKeyWrapTag.size());
    crypto_hash_sha256_update(&state, shared.bytes.data(), shared.bytes.size());
    crypto_hash_sha256_update(&state, ephemeral_public.bytes.data(), ephemeral_public.bytes.size());
    crypto_hash_sha256_update(&state, recipient_public.bytes.data(), recipient_public.bytes.size());
    Key32 kek;
    crypto_hash_sha256_final(&state, kek.bytes.data());
    sodium_memzero(&state, sizeof state);
    return kek;
}

std::string wrap_chat_key(const Key32& chat_key, std::string_view recipient_public) {
    const Key32 recipient = decode_key32(recipient_public);
    const Key32 ephemeral = random_key();
    const Key32 ephemeral_public = public_of(ephemeral);
    Key32 kek;
    {
        const Key32 secret = shared_secret(ephemeral, recipient);
        kek = share_wrap_kek(secret, ephemeral_public, recipient);
    }
    std::string wrapped(view_of(ephemeral_public));
    wrapped += seal_body(kek.bytes, view_of(chat_key));
    return base64_encode(wrapped);
}

Key32 unwrap_chat_key(std::string_view wrapped, const Key32& private_key) {
    return unwrap_chat_key(wrapped, private_key, public_of(private_key));
}

Key32 unwrap_chat_key(std::string_view wrapped, const Key32& private_key, const Key32& own_public) {
    const std::string bytes = base64_decode_checked(trim_whitespace(wrapped));
    if (bytes.size() <= 32) throw Error(kWrappedKeyTooShort);
    const Key32 ephemeral_public = key_from(std::string_view(bytes).substr(0, 32));
    Key32 kek;
    {
        const Key32 secret = shared_secret(private_key, ephemeral_public);
        kek = share_wrap_kek(secret, ephemeral_public, own_public);
    }
    WipedText opened{open_sealed_body(kek.bytes, std::string_view(bytes).substr(32))};
    if (opened.text.size() != 32) throw Error(kChatKeyNot32Bytes);
    return key_from(opened.text);
}

std::string seal_with_chat_key(const Key32& chat_key, const nlohmann::json& value) {
    return base64_encode(seal_body(chat_key.bytes, value.dump()));
}

nlohmann::json open_with_chat_key(const Key32& chat_key, std::string_view sealed) {
    const std::string bytes = base64_decode_checked(trim_whitespace(sealed));
    const std::string plain = open_sealed_body(chat_key.bytes, bytes);
    return parse_json_strict(plain);
}

std::string people_verified_key(std::string_view account) { return "people_verified." + std::string(account); }

bool person_is_verified(const ChatStore& store, std::string_view account, std::string_view public_text) {
    if (public_text.empty()) return false;
    try {
        std::optional<std::string> mark = store.kv_get(people_verified_key(account));
        return mark && *mark == public_text;
    } catch (const std::exception&) {
        // An unreadable mark counts as not verified: the person is simply asked to check again.
        return false;
    }
}

std::string display_name_or_someone(const nlohmann::json& people, std::string_view account) {
    if (!people.is_array()) return kSomeone;
    for (const nlohmann::json& person : people) {
        if (!person.is_object()) continue;
        auto id = person.find("account");
        if (id == person.end() || !id->is_string() || id->get_ref<const std::string&>() != account) continue;
        auto name = person.find("name");
        if (name != person.end() && name->is_string() && !name->get_ref<const std::string&>().empty())
            return name->get<std::string>();
        return kSomeone;
    }
    return kSomeone;
}

}  // namespace corvane
