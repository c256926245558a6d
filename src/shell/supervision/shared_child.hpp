// A child process shared by the thread that started it and the exit event, so that nothing the
// shell started outlives it.
#pragma once

#include "os/child.hpp"

#include <mutex>
#include <optional>

namespace roza_mirok {

// Whoever takes the child out owns it, and a child let go of is killed and reaped. Once the slot
// is closed (the shell is ending) it takes no further child.
class SharedChild {
  public:
    // Keeps the child; false when the slot is closed, in which case the child has been ended.
    bool put(os::Child child);
    // The child, or none when it was taken out already.
    std::optional<os::Child> take();
    // Takes the child out and refuses every later put.
    std::optional<os::Child> close();
    bool empty();
    // Whether the child kept here has ended (its status is then collected); none when no child is
    // kept. A child that cannot be asked counts as ended.
    std::optional<bool> has_ended();

  private:
    std::mutex m_lock;
    std::optional<os::Child> m_child;
    bool m_closed = false;
};

} // namespace roza_mirok
