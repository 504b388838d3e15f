// A gate that holds whatever waits on it (a fake service's answer, a blocking-pool worker) until the
// test opens it. It opens when it goes, so that nothing stays blocked past the test.
#pragma once
#include <chrono>
#include <future>

namespace corvane::test {

struct Gate {
    std::promise<void> opener;
    std::shared_future<void> opened = opener.get_future().share();
    bool open_once = false;
    void open() {
        if (!open_once) opener.set_value();
        open_once = true;
    }
    void wait() const { opened.wait_for(std::chrono::seconds(60)); }
    ~Gate() { open(); }
};

}  // namespace corvane::test
