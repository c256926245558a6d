// The testing platform's main thread: a work queue that the thread calling run() drains.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace platform::testing {

class EventLoop {
  public:
    // Work posted before run() waits in the queue; work posted after the loop has ended is refused.
    bool post(std::function<void()> work);

    // Makes the calling thread the main thread and runs posted work, in order, until stop().
    void run();
    // The loop returns once the work item it is running, if any, has finished.
    void stop();
    // Refuses further work and drops what is still queued, so that threads waiting for an answer
    // from the main thread are released instead of hanging.
    void end();

    // Runs the function on the loop's thread after each piece of work; set before run().
    void after_each(std::function<void()> observer) { m_after_each = std::move(observer); }

    bool is_loop_thread() const { return m_thread.load() == std::this_thread::get_id(); }
    void bind_to_current_thread() { m_thread.store(std::this_thread::get_id()); }

    // Runs the function on the main thread and waits for its result: at once when called there,
    // else through the queue. None (false for a function without result) when the loop ended
    // before the function could run.
    template <typename F> auto call(F function);

  private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stop = false;
    bool m_ended = false;
    std::function<void()> m_after_each;
    std::atomic<std::thread::id> m_thread{};
};

template <typename F> auto EventLoop::call(F function) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        return call([f = std::move(function)]() mutable {
                   f();
                   return true;
               })
            .has_value();
    } else {
        if (is_loop_thread())
            return std::optional<R>(function());
        // A dropped task breaks its promise: the waiting thread then gets no answer instead of
        // hanging.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(function));
        std::future<R> answer = task->get_future();
        if (!post([task] { (*task)(); }))
            return std::optional<R>();
        task.reset();
        try {
            return std::optional<R>(answer.get());
        } catch (const std::future_error&) {
            return std::optional<R>();
        }
    }
}

} // namespace platform::testing
