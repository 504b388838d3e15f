/*
 * Keeps one atomic counter for the whole process.
 */
#include "core/common/change_stamp.hpp"

#include <atomic>

namespace corvane::changes {

namespace {
std::atomic<uint64_t> counter{1};
}  // namespace

uint64_t change_stamp() {
    return counter.load();
}

uint64_t raise_change_stamp() {
    // fetch_add returns the old value, so the first raise gives 2.
    return counter.fetch_add(1) + 1;
}

}  // namespace corvane::changes
