// Whether the helper's start still waits for the main window to show a helper page after the
// hand-over's navigation.
#pragma once

#include "os/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace roza_mirok {

// It waits from the start on; a reveal (on a helper page or on the failure page) or the exit ends
// the wait for good, and the entry page's bound applies only while it lasts.
class EntryWatch {
  public:
    enum class Stage { waiting, giving_up, ended };

    Stage stage();
    // From waiting to giving up; false in any other stage.
    bool give_up();
    // Ends the wait for good and wakes the thread that waits.
    void end();
    // Waits until the stage is no longer `waiting` (true) or the clock reaches the deadline (false).
    bool wait_until(os::TimePoint deadline, os::Clock& clock);

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    Stage m_stage = Stage::waiting;
};

} // namespace roza_mirok
