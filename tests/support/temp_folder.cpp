/*
 * Supplies two scoped test helpers. TempFolder makes a unique folder with mkdtemp and deletes it
 * with everything in it on destruction. ScopedEnv records a variable's earlier value before
 * changing it, and on destruction puts that value back or unsets the variable.
 */
#include "support/temp_folder.hpp"

#include "support/files.hpp"

#include <cstdlib>
#include <stdexcept>

namespace mirok_test {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirok-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the path of the
    // folder it created.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempFolder::~TempFolder() {
    // Errors are collected and dropped, so a failed removal cannot throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path TempFolder::folder(std::string_view name) const {
    auto p = m_path / name;
    std::filesystem::create_directories(p);
    return p;
}

std::filesystem::path TempFolder::file(std::string_view name, std::string_view bytes) const {
    auto p = m_path / name;
    write_file(p, bytes);
    return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str()))
        m_old = old;
    if (value)
        ::setenv(m_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

} // namespace mirok_test
