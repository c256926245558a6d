// A test application's pages as WebKit runs them, past the platform: what a script finds in the page
// now, and the process that runs them, which a test can end as a crash would.
#pragma once

#include "platform/app.hpp"

#include <optional>
#include <string>

namespace gtk_test {

// Kills (SIGKILL) the web processes of this test process and returns once the web view of the
// window with the title has heard that its page's process ended; false when there was no such
// window or process, or the view never heard.
bool kill_page_process(const platform::App& app, const std::string& title);

// Evaluates the expression in the document that the web view of the window with the title shows
// now, whether it has been parsed or not, and gives its value as text; nothing when there was no
// such window or the evaluation failed.
std::optional<std::string> evaluate_now(const platform::App& app, const std::string& title,
                                        const std::string& expression);

} // namespace gtk_test
