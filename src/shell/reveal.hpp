// Revealing a project's folder in the file manager, at the page's request.
#pragma once

#include "platform/app.hpp"
#include "shell/supervision/home.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace roza_mirok {

using HomeFolder = std::expected<std::filesystem::path, std::string>;
using ResolveHome = std::function<HomeFolder(const platform::App& app)>;

// The decoded value of the first query pair named "project", or none when the address has no
// query or no such pair. An empty value is a project like any other.
std::optional<std::string> requested_project(const url::Url& address);

// The folder that "folders.json" in the home folder gives for the project: the member's value when
// it is text, else the text of its member "path". None when the file cannot be read as UTF-8 JSON,
// the member or its path is missing or not text, or the path is not an absolute path free of NUL.
// The path is not tested to be a folder here.
std::optional<std::filesystem::path> project_folder(const std::filesystem::path& home,
                                                    const std::string& project);

// The page command "show-folder": reveals the folder of the address's project in the file manager
// when it is a folder. The home folder is resolved anew for every request, by the same rules that
// gave the helper its home. Every failure ends the request silently.
void show_folder(const platform::App& app, const url::Url& address,
                 const ResolveHome& resolve_home = ResolveHome(roza_mirok::resolve_home));

} // namespace roza_mirok
