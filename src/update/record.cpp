/*
 * Reads the record an install leaves in its tree and uses it to decide whether an update may
 * replace that tree. parse_record turns the record's text into a version, a folder flag and a set
 * of entries. For each entry it also adds every folder above it to a second set, which
 * accounts_for consults. check_installed_tree reads the record file from the tree with a size cap,
 * parses it and refuses a shared folder. It then walks the tree without following links and fails
 * at the first name the record does not account for.
 */
#include "update/record.hpp"

#include <fstream>
#include <vector>

namespace roza_mirok::update {

namespace fs = std::filesystem;

namespace {

// The largest record accepted, 1 << 20 bytes.
constexpr std::size_t record_limit = 1 << 20;

// An entry is a relative path of plain components.
bool plain_path(std::string_view path) {
    if (path.empty())
        return false;
    std::size_t start = 0;
    // Splits on '/' and checks each component, so "a//b", "/a" and "a/" each yield an empty
    // component and are refused, as are "./a" and "a/.."; "bin/x" passes.
    for (;;) {
        std::size_t end = path.find('/', start);
        // With no slash left, npos as the length takes the rest of the path.
        std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

std::string install_advice() {
    return "install the application into a new folder of its own, such as /opt/marrowkin";
}

} // namespace

// A name the record lists as an entry passes whether it is a file or a folder. A folder also
// passes when it lies above an entry, but a file named "bin" does not pass just because "bin/x" is
// listed.
bool InstallRecord::accounts_for(const std::string& path, bool folder) const {
    return entries.contains(path) || (folder && folders.contains(path));
}

std::expected<InstallRecord, std::string> parse_record(std::string_view text) {
    InstallRecord record;
    bool folder_seen = false;
    std::size_t number = 0;
    // Empty lines still count, so the number in an error is the line's number in the file.
    while (!text.empty()) {
        ++number;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line feed consumes the rest of the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty())
            continue;
        std::size_t space = line.find(' ');
        std::string_view key = line.substr(0, space);
        std::string_view value =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        auto bad = [&](const std::string& why) {
            return std::unexpected("line " + std::to_string(number) + " " + why);
        };
        // Version and folder may each appear once; a second version line fails this test and ends
        // up as "does not read".
        if (key == "version" && record.version.empty() && !value.empty()) {
            record.version = value;
        } else if (key == "folder" && !folder_seen && (value == "own" || value == "shared")) {
            folder_seen = true;
            record.own_folder = value == "own";
        } else if (key == "entry") {
            if (!plain_path(value))
                return bad("names no plain relative path");
            record.entries.emplace(value);
            // For "a/b/c" the slashes at 1 and 3 add the folders "a" and "a/b"; duplicates
            // collapse in the sets.
            for (std::size_t slash = value.find('/'); slash != std::string_view::npos;
                 slash = value.find('/', slash + 1))
                record.folders.emplace(value.substr(0, slash));
        } else {
            return bad("does not read");
        }
    }
    if (record.version.empty() || !folder_seen || record.entries.empty())
        return std::unexpected(std::string("it lacks its version, its folder or its entries"));
    return record;
}

std::expected<InstallRecord, std::string> check_installed_tree(const fs::path& tree,
                                                               const platform::system::TreeLayout& layout) {
    const fs::path file = tree / layout.record;
    std::error_code ec;
    // symlink_status makes a link in the record's place count as no record rather than be
    // followed.
    if (!fs::is_regular_file(fs::symlink_status(file, ec)))
        return std::unexpected(tree.string() + " holds no record of what the application installed (" +
                               layout.record + "), so an update cannot tell its files from others; " +
                               install_advice());
    std::ifstream in(file, std::ios::binary);
    // One byte more than the cap is asked for, so a file that fills the buffer is known to exceed
    // the cap.
    std::string text(record_limit + 1, '\0');
    if (in)
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A short read sets eof along with failbit and is normal; only badbit or a failure without eof
    // is an error.
    if (in.bad() || (!in && !in.eof()))
        return std::unexpected("could not read " + file.string());
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > record_limit)
        return std::unexpected(file.string() + " is too large for a record of installed entries");
    auto record = parse_record(text);
    if (!record)
        return std::unexpected(file.string() + " is not a record of installed entries: " + record.error());
    if (!record->own_folder)
        return std::unexpected(tree.string() +
                               " existed before the application was installed into it, so an update, which "
                               "replaces the whole folder, does not touch it; " +
                               install_advice());

    // Down only into the folders the record accounts for, so the walk is as deep as the record.
    std::vector<std::string> pending{""};
    // pending is a stack of relative folder paths, starting with "" for the tree itself.
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const fs::path at = folder.empty() ? tree : tree / folder;
        for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const std::string path = folder.empty() ? name : folder + "/" + name;
            // A link to a folder counts as not a folder, so it must be listed as an entry itself
            // and is never descended into.
            const bool is_folder = fs::is_directory(it->symlink_status(ec));
            if (!record->accounts_for(path, is_folder))
                return std::unexpected(tree.string() + " holds " + it->path().string() +
                                       ", which the application did not install, and an update replaces "
                                       "the whole folder; " +
                                       install_advice());
            if (is_folder)
                pending.push_back(path);
        }
        // An error from opening the folder, advancing the iteration or reading an entry's status
        // ends the loop above and lands here.
        if (ec)
            return std::unexpected("could not read " + at.string() + ": " + ec.message());
    }
    return record;
}

} // namespace roza_mirok::update
