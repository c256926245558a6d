#include "browser.hpp"

#include "support/files.hpp"

#include <filesystem>
#include <fstream>

namespace gtk_test {

namespace {

namespace fs = std::filesystem;

struct Recorder {
    mirok_test::TempFolder dir;
    fs::path log = dir / "opened";

    Recorder() {
        const fs::path script = dir / "record.sh";
        // The desktop entry's %u passes the address as $1, so each launch adds one line.
        mirok_test::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        mirok_test::write_file(dir / "data/applications/mirok-recorder.desktop",
                               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        mirok_test::write_file(dir / "config/mimeapps.list",
                               "[Default Applications]\n"
                               "x-scheme-handler/http=mirok-recorder.desktop\n"
                               "x-scheme-handler/https=mirok-recorder.desktop\n");
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

Recorder& recorder() {
    // Made on first call, so every RecordingBrowser shares one folder and one log.
    static Recorder shared;
    return shared;
}

} // namespace

RecordingBrowser::RecordingBrowser()
    : m_before(recorder().lines().size()), m_data("XDG_DATA_HOME", (recorder().dir / "data").string()),
      m_config("XDG_CONFIG_HOME", (recorder().dir / "config").string()) {}

std::vector<std::string> RecordingBrowser::opened() const {
    auto lines = recorder().lines();
    // With m_before 3 and a 2-line log, the min erases both lines rather than past the end.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(m_before, lines.size())));
    return lines;
}

} // namespace gtk_test
