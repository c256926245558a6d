// A one-message channel between two threads. The receiver learns at once when the sender is
// released without sending, so that it need not wait for its deadline.
#pragma once

#include "os/clock.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace roza_mirok {

namespace channel_detail {
template <typename T> struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<T> message;
    bool sender_gone = false;
    bool receiver_gone = false;
};
} // namespace channel_detail

enum class SendResult { sent, receiver_gone };

template <typename T> class Sender {
  public:
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : m_state(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->lock);
            m_state->sender_gone = true;
        }
        m_state->changed.notify_all();
    }

    // Sends the one message; a second send is refused like a missing receiver.
    SendResult send(T message) {
        {
            std::lock_guard lock(m_state->lock);
            if (m_state->receiver_gone || m_state->message)
                return SendResult::receiver_gone;
            m_state->message = std::move(message);
        }
        m_state->changed.notify_all();
        return SendResult::sent;
    }

  private:
    std::shared_ptr<channel_detail::State<T>> m_state;
};

struct TimedOut {};
struct Disconnected {};

template <typename T> class Receiver {
  public:
    using Outcome = std::variant<T, TimedOut, Disconnected>;

    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : m_state(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->lock);
        m_state->receiver_gone = true;
    }

    // Waits for the message until the clock reaches the deadline.
    Outcome receive_until(os::TimePoint deadline, os::Clock& clock = os::monotonic_clock()) {
        std::unique_lock lock(m_state->lock);
        clock.wait_until(lock, m_state->changed, deadline,
                         [&] { return m_state->message.has_value() || m_state->sender_gone; });
        if (m_state->message) {
            T message = std::move(*m_state->message);
            m_state->message.reset();
            return Outcome(std::in_place_index<0>, std::move(message));
        }
        if (m_state->sender_gone)
            return Disconnected{};
        return TimedOut{};
    }

  private:
    std::shared_ptr<channel_detail::State<T>> m_state;
};

template <typename T> std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace roza_mirok
