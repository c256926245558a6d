// The bound on the helper's entry page: the main window shows a helper page within it after the
// hand-over, or the failure page takes its place.
#pragma once

#include "os/clock.hpp"
#include "platform/app.hpp"

#include <condition_variable>
#include <mutex>

namespace roza_mirok {

// Whether the start still waits for the main window to be revealed. It waits from the start on;
// a reveal (on a helper page or on the failure page) or the exit ends the wait for good, and the
// bound applies only while it lasts.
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

// On the helper-start thread, after the hand-over's navigation: returns once the main window has
// been revealed or the shell is ending, or at the deadline, after asking the main thread to give up
// on the entry page.
void watch_entry_page(const platform::App& app, os::TimePoint deadline, os::Clock& clock);

// On the main thread, at the bound: when "main" is still hidden, whatever it is loading gives way to
// the embedded page, on which the page-load hook then shows the failure page.
void give_up_on_entry_page(const platform::App& app);

} // namespace roza_mirok
