// Waits for a condition with a bound, for tests that wait for an event they cannot await.
#pragma once
#include <chrono>
#include <thread>

namespace corvane::test {

// Polls `pred` every 10 ms until it holds or `limit` has passed; gives its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace corvane::test
