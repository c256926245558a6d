/*
 * Reads and writes whole files in binary mode, so bytes pass unchanged with no newline
 * translation.
 */
#include "support/files.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mirok_test {

std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened streams nothing into the buffer, so the result is simply empty.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes, bool executable) {
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check lets a failed flush of buffered bytes show in the stream state.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    // Adds owner read, write and execute to the existing bits instead of replacing them.
    if (executable)
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
}

} // namespace mirok_test
