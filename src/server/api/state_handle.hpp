// The handle through which the router's layers and handlers reach the current engine state.
//
// It holds one shared reference behind a reader-writer lock that guards only the reference: readers
// copy it and let go, the account-folder switch swaps it. A request keeps the state it copied at its
// start until it ends, even when a switch puts another state in the handle meanwhile.
#pragma once
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace corvane {

template <class State>
class StateHandle {
public:
    explicit StateHandle(std::shared_ptr<State> state) : cell_(std::make_shared<Cell>()) {
        cell_->state = std::move(state);
    }

    // A copy of the current reference (the handle's clones all share one cell).
    std::shared_ptr<State> current() const {
        std::shared_lock lock(cell_->mutex);
        return cell_->state;
    }

    // Puts a new state in place of the old one; the old one ends when its last user lets go.
    void replace(std::shared_ptr<State> state) const {
        std::shared_ptr<State> old;
        {
            std::unique_lock lock(cell_->mutex);
            old = std::exchange(cell_->state, std::move(state));
        }
    }

private:
    struct Cell {
        mutable std::shared_mutex mutex;
        std::shared_ptr<State> state;
    };
    std::shared_ptr<Cell> cell_;
};

template <class State>
std::shared_ptr<State> current_engine_state(const StateHandle<State>& handle) {
    return handle.current();
}

template <class State>
void replace_engine_state(const StateHandle<State>& handle, std::shared_ptr<State> state) {
    handle.replace(std::move(state));
}

}  // namespace corvane
