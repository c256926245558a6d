// Whole files read and written in one call, for tests that prepare or inspect the disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mirok_test {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes the bytes in place of any earlier content, creating the folders on the way, and makes the
// file executable by its owner when asked; throws when it cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes, bool executable = false);

} // namespace mirok_test
