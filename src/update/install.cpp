#include "update/install.hpp"

namespace roza_mirok::update {

// The update client is not part of the program yet, so no update can have been downloaded and
// there is never anything to install; the update service's install replaces this.
void install_update(const platform::App& app) {
    (void)app;
}

} // namespace roza_mirok::update
