#include "update/manual_check.hpp"

namespace roza_mirok::update {

// The update client is not part of the program yet, so a requested check has nothing to ask and
// reports nothing; the update service's check replaces this.
void start_manual_check(const platform::App& app) {
    (void)app;
}

} // namespace roza_mirok::update
