// The web calls of "webhook" automations: their tokens, and the slowing of callers that keep
// presenting wrong ones.
//
// A token made here holds 128 random bits ("hook_" and 32 lower-case hex digits); a token given by a
// person has at least kHookTokenMinLength characters. Refusals are counted per automation id, known
// or not, so that an unknown id and a wrong token fare alike, and per caller: after kFreeRefusals in
// a row, that caller's calls to that id are turned away unheard for a wait that doubles with every
// further refusal (1 s, 2 s, 4 s, ... at most kLongestHookWait); an accepted call forgets that
// caller's refusals of the id. Whoever guesses tokens is slowed from each address they call from,
// and the real caller, calling from its own, is never turned away by the waits they earned, however
// many ids they make up: only one who calls from as many callers as are followed, each turned away
// at once, makes the callers not followed wait together (see HookRefusals). A caller is its IPv4
// address (also one an IPv6 address carries), or the /64 network of its IPv6 address, which one
// computer commonly has whole. Nothing here sleeps: a call turned away is answered at once, and no
// thread waits.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::size_t kHookTokenMinLength = 16;
inline constexpr int kFreeRefusals = 5;
inline constexpr std::chrono::seconds kLongestHookWait{300};

// The refusal of a given token that is too short.
inline constexpr std::string_view kShortHookToken = "the web-call token must have at least 16 characters";

// A fresh token of 128 random bits.
std::string new_hook_token();

// The refusals of web calls by automation id and caller (`address`: the caller's IP address as text;
// empty when unknown). At most `most_ids` pairs of id and caller are followed; beyond that the pair
// whose last refusal is oldest is forgotten first, among those heard again (one still turned away is
// never forgotten). When every pair followed is still turned away, the refusals of pairs not followed
// are counted by caller alone: that caller's calls to any id not followed wait alike. At most
// `most_ids` such callers are followed, forgotten as the pairs are; only when every one of them is
// still turned away are the refusals of the callers not followed counted together, as of one. An
// accepted call forgets the refusals of its pair, not those counted for its caller alone, which hold
// refusals of other ids too. Thread-safe: one mutex guards all members.
class HookRefusals {
public:
    using Clock = std::chrono::steady_clock;

    explicit HookRefusals(std::size_t most_ids = 4096) : most_ids_(most_ids) {}

    // How long calls to `id` from `address` are still turned away unheard; nothing when a call may be
    // heard now.
    std::optional<Clock::duration> wait_for(std::string_view id, std::string_view address, Clock::time_point now) const;
    // A call to `id` from `address` was refused (no such automation, or a wrong token).
    void refused(std::string_view id, std::string_view address, Clock::time_point now);
    // A call to `id` from `address` was accepted.
    void accepted(std::string_view id, std::string_view address);
    // Settles a call that wait_for let through, once its token has been judged right (`accepted`) or
    // wrong, in one step: nothing when the call may be answered so, its refusal counted or its
    // pair's refusals forgotten as refused and accepted do; the wait, counting nothing, when refusals
    // of other calls made while this one was judged turn its caller away by now. Calls sent together
    // all pass wait_for before the first of them is refused; settled so, no more of them learn their
    // verdict than calls sent one after another.
    std::optional<Clock::duration> settle(std::string_view id, std::string_view address, bool accepted,
                                          Clock::time_point now);

private:
    struct Record {
        int refusals = 0;
        Clock::time_point last{};
        Clock::time_point open_at{};  // calls are heard again from then on
    };
    using Records = std::map<std::string, Record, std::less<>>;
    static void count(Record& record, Clock::time_point now);
    // wait_for and refused of a pair's key and its caller's key, with mutex_ held.
    std::optional<Clock::duration> wait_locked(const std::string& key, const std::string& caller,
                                               Clock::time_point now) const;
    void refuse_locked(const std::string& key, const std::string& caller, Clock::time_point now);
    // The record of `key`, made if need be, room made by forgetting the one heard again whose last
    // refusal is oldest; nothing when `records` holds `most` and every one is still turned away.
    static Record* follow(Records& records, const std::string& key, std::size_t most, Clock::time_point now);
    std::size_t most_ids_;
    mutable std::mutex mutex_;  // guards records_, callers_ and unfollowed_
    Records records_;           // by id and caller
    Records callers_;           // by caller alone: the refusals of its pairs not followed while records_ is full
    Record unfollowed_;         // the refusals of callers not followed, counted while callers_ is full too
};

}  // namespace corvane
