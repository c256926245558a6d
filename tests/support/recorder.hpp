// What handlers saw on the main thread, for a test thread to read and to wait on.
#pragma once

#include "support/eventually.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace mirok_test {

template <typename T> class Recorder {
  public:
    void add(T item) {
        {
            std::lock_guard lock(m_lock);
            m_items.push_back(std::move(item));
        }
        m_changed.notify_all();
    }

    std::vector<T> items() const {
        std::lock_guard lock(m_lock);
        return m_items;
    }

    bool contains(const T& item) const {
        std::lock_guard lock(m_lock);
        return std::ranges::find(m_items, item) != m_items.end();
    }

    // Waits until the items satisfy the condition; false when they still do not after the limit.
    bool wait_until(const std::function<bool(const std::vector<T>&)>& condition,
                    std::chrono::milliseconds limit = hang_guard) const {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return condition(m_items); });
    }
    bool wait_for(const T& item, std::chrono::milliseconds limit = hang_guard) const {
        return wait_until(
            [&](const std::vector<T>& items) { return std::ranges::find(items, item) != items.end(); },
            limit);
    }
    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = hang_guard) const {
        return wait_until([&](const std::vector<T>& items) { return items.size() >= count; }, limit);
    }

  private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<T> m_items;
};

} // namespace mirok_test
