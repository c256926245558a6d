// What the GTK backend and its web-process extension say to each other about a window's page.
// Both sides include this header; nothing else of the platform reaches the web process.
#pragma once

namespace platform::gtk::extension {

// To the page: the navigation to this address (a string) was let through only so that the web
// process can tell which frame it is for; its request must not be sent.
inline constexpr char expect_navigation[] = "mirok-expect-navigation";

// From the page: an expected navigation was stopped before its request left. Parameters "(sb)":
// the address, and whether the page's own document was being replaced by it (true) or a frame's.
inline constexpr char navigation_stopped[] = "mirok-navigation-stopped";

// From the page: the main frame's document has been parsed (DOMContentLoaded).
inline constexpr char document_parsed[] = "mirok-document-parsed";

// From the page: the extension runs in the page's process and will stop expected navigations.
inline constexpr char page_guarded[] = "mirok-page-guarded";

// The address a stopped request is sent to instead: a scheme the backend answers with an error
// from the application's own process, so that nothing leaves and the page stays where it was.
inline constexpr char stop_scheme[] = "mirok-stopped";
inline constexpr char stopped_address[] = "mirok-stopped:navigation";

} // namespace platform::gtk::extension
