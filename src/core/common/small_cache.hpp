// A small cache of values by key, safe to use from any thread. It holds at most `capacity` entries;
// storing one more lets go of the one used least recently, never of everything at once.
#pragma once
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace corvane {

template <class Key, class Value>
class SmallCache {
public:
    explicit SmallCache(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
    SmallCache(const SmallCache&) = delete;
    SmallCache& operator=(const SmallCache&) = delete;

    // A copy of the value kept for `key` when `usable(value)` says it still holds (a kept value that
    // does not hold stays kept until it is replaced or let go); counts as a use.
    template <class Usable>
    std::optional<Value> find(const Key& key, Usable&& usable) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end() || !usable(std::as_const(it->second->second))) return std::nullopt;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    std::optional<Value> find(const Key& key) {
        return find(key, [](const Value&) { return true; });
    }

    // Keeps `value` for `key`, in place of what was kept for it.
    void put(const Key& key, Value value) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        if (index_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return index_.size();
    }

private:
    using Entry = std::pair<Key, Value>;
    const size_t capacity_;
    mutable std::mutex mutex_;  // guards order_ and index_; never held while a caller's code runs but `usable`
    std::list<Entry> order_;    // the most recently used first
    std::unordered_map<Key, typename std::list<Entry>::iterator> index_;
};

}  // namespace corvane
