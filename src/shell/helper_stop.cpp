#include "shell/helper_stop.hpp"

namespace roza_mirok {

// Nothing starts the helper yet, so there is nothing to stop; the helper supervision replaces this.
void stop_helper_at_exit(const platform::App& app) {
    (void)app;
}

} // namespace roza_mirok
