/*
 * Runs work items in order on the thread that calls run(), fed from other threads through a deque
 * guarded by m_lock. post appends and wakes the loop, stop makes it return, and end also refuses
 * new posts and drops what is still queued.
 */
#include "platform/testing/event_loop.hpp"

namespace platform::testing {

bool EventLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(m_lock);
        if (m_ended)
            return false;
        m_queue.push_back(std::move(work));
    }
    m_wake.notify_one();
    return true;
}

void EventLoop::run() {
    bind_to_current_thread();
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            // Checked before the queue, so after stop() any queued work stays unrun.
            if (m_stop)
                return;
            work = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Runs without the lock held, so the work item can post more work.
        work();
        if (m_after_each)
            m_after_each();
    }
}

void EventLoop::stop() {
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
}

void EventLoop::end() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_lock);
        m_ended = true;
        m_stop = true;
        dropped.swap(m_queue);
    }
    m_wake.notify_all();
    // Destroyed outside the lock: a dropped work item may own the last reference to something
    // whose destruction posts again.
    dropped.clear();
}

} // namespace platform::testing
