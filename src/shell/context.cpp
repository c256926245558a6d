/*
 * Builds the platform context and the update client's settings from compile-time configuration and
 * the embedded asset store; neither function reads files or the environment.
 */
#include "shell/context.hpp"

#include "assets/assets.hpp"

#include <mirok/config.hpp>

namespace roza_mirok {

platform::Context generated_context() {
    platform::Context context;
    context.product_name = std::string(config::product_name);
    context.version = std::string(config::version);
    context.identifier = std::string(config::identifier);
    context.description = std::string(config::description);
    context.default_icon_rgba = assets::default_window_icon();
    // The three asset callbacks capture nothing, so the context can be copied and kept past this
    // call without holding references to it.
    context.asset = [](std::string_view key) { return assets::get(key); };
    context.resolve_asset = [](std::string_view request_path) { return assets::resolve(request_path); };
    context.mime_type = [](std::string_view key) { return assets::mime_type(key); };
    return context;
}

updater::Settings generated_update_settings(std::string os, std::string arch) {
    updater::Settings settings;
    for (auto endpoint : config::update_endpoints)
        settings.endpoints.emplace_back(endpoint);
    settings.pubkey = config::update_pubkey;
    settings.current_version = config::version;
    settings.target = std::move(os);
    settings.arch = std::move(arch);
    // Only the system and processor names come from the caller; the bundle type is fixed.
    settings.bundle_type = "app";
    return settings;
}

} // namespace roza_mirok
