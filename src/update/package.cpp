#include "update/package.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>
#include <optional>

namespace roza_mirok::update {

namespace fs = std::filesystem;

namespace {

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

std::expected<Reader, std::string> open_package(std::span<const std::uint8_t> package) {
    Reader reader(archive_read_new());
    if (!reader)
        return std::unexpected("could not read the package: out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return std::unexpected("the package is not a tar.gz archive: " + archive_text(reader.get()));
    return reader;
}

enum class Kind { file, directory, symlink };

std::string join(const std::vector<std::string>& parts, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += parts[i];
    }
    return out;
}

// The parts of a path between its "/"s, empty ones included.
std::vector<std::string_view> split_at_slashes(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A symbolic link may point only at something inside the application folder: relative, and never
// climbing above the folder from the link's own place.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
    if (target.empty() || target.front() == '/')
        return false;
    // The link's folder, counted from the application folder (components[0]).
    long depth = static_cast<long>(link.size()) - 2;
    for (std::string_view part : split_at_slashes(target)) {
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    return true;
}

struct Entry {
    std::vector<std::string> path; // components, the application folder first
    Kind kind = Kind::file;
    std::vector<std::string> hardlink; // components of the linked entry, for hard links
};

std::expected<Entry, std::string> check_entry(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw)
        return std::unexpected(std::string("the package holds an entry without a readable name"));
    std::string name = raw;
    auto path = entry_components(name);
    if (!path)
        return std::unexpected(path.error());
    Entry out;
    out.path = std::move(*path);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        auto target = entry_components(hardlink);
        if (!target)
            return std::unexpected(target.error());
        if (target->empty())
            return std::unexpected("the package entry " + name + " is a hard link to the archive's root");
        out.hardlink = std::move(*target);
        return out;
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        out.kind = Kind::file;
        break;
    case AE_IFDIR:
        out.kind = Kind::directory;
        break;
    case AE_IFLNK: {
        out.kind = Kind::symlink;
        const char* target = archive_entry_symlink(entry);
        if (!target || !link_stays_inside(out.path, target))
            return std::unexpected("the package entry " + name +
                                   " is a link that points outside the application");
        break;
    }
    default:
        return std::unexpected("the package entry " + name + " is neither a file, a folder nor a link");
    }
    return out;
}

// First pass: every entry is checked before anything is written.
std::expected<std::string, std::string> check_package(std::span<const std::uint8_t> package) {
    auto reader = open_package(package);
    if (!reader)
        return std::unexpected(reader.error());
    std::optional<std::string> top;
    std::map<std::string, Kind> kinds; // by path inside the application folder
    archive_entry* entry = nullptr;
    for (;;) {
        int status = archive_read_next_header(reader->get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            return std::unexpected("the package is not a readable tar.gz archive: " +
                                   archive_text(reader->get()));
        auto checked = check_entry(entry);
        if (!checked)
            return std::unexpected(checked.error());
        if (!checked->path.empty()) {
            const std::string& first = checked->path.front();
            if (top && *top != first)
                return std::unexpected("the package holds more than one folder at its top: " + *top +
                                       " and " + first);
            top = first;
            if (!checked->hardlink.empty() && checked->hardlink.front() != first)
                return std::unexpected("the package entry " + join(checked->path, 0) +
                                       " is a hard link to something outside the application");
            if (checked->path.size() == 1 && (checked->kind != Kind::directory || !checked->hardlink.empty()))
                return std::unexpected("the package's top entry " + first + " is not a folder");
            for (std::size_t n = 2; n < checked->path.size(); ++n)
                kinds.emplace(join({checked->path.begin(), checked->path.begin() + static_cast<long>(n)}, 1),
                              Kind::directory);
            Kind kind = checked->kind;
            if (!checked->hardlink.empty()) {
                auto linked = kinds.find(join(checked->hardlink, 1));
                if (linked == kinds.end() || linked->second != Kind::file)
                    return std::unexpected("the package entry " + join(checked->path, 0) +
                                           " is a hard link to no file before it");
                kind = Kind::file;
            }
            if (checked->path.size() > 1)
                kinds[join(checked->path, 1)] = kind;
        } else if (checked->kind != Kind::directory || !checked->hardlink.empty()) {
            return std::unexpected(std::string("the package's root entry is not a folder"));
        }
        if (archive_read_data_skip(reader->get()) < ARCHIVE_WARN)
            return std::unexpected("the package is not a readable tar.gz archive: " +
                                   archive_text(reader->get()));
    }
    if (!top)
        return std::unexpected(std::string("the package holds no application folder"));
    auto is = [&](const char* path, Kind kind) {
        auto found = kinds.find(path);
        return found != kinds.end() && found->second == kind;
    };
    if (!is("bin/roza-mirok", Kind::file) || !is("share/roza-mirok", Kind::directory))
        return std::unexpected("the package's folder " + *top +
                               " does not hold the application (bin/roza-mirok and share/roza-mirok/)");
    return *top;
}

std::string under(const fs::path& destination, const std::vector<std::string>& components) {
    fs::path out = destination;
    for (std::size_t i = 1; i < components.size(); ++i)
        out /= components[i];
    return out.string();
}

} // namespace

std::expected<std::vector<std::string>, std::string> entry_components(std::string_view path) {
    if (!path.empty() && path.front() == '/')
        return std::unexpected("the package entry " + std::string(path) + " has an absolute path");
    std::vector<std::string> parts;
    for (std::string_view part : split_at_slashes(path)) {
        if (part == "..")
            return std::unexpected("the package entry " + std::string(path) + " climbs out with \"..\"");
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
    }
    return parts;
}

std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> package,
                                                const fs::path& destination) {
    auto top = check_package(package);
    if (!top)
        return std::unexpected(top.error());

    auto reader = open_package(package);
    if (!reader)
        return std::unexpected(reader.error());
    Writer writer(archive_write_disk_new());
    if (!writer)
        return std::unexpected("could not unpack the package: out of memory");
    // Owners are not restored: the new tree belongs to whoever installs it, as the old one did. The
    // entries were checked above; libarchive refuses once more to write through links or with "..".
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    auto failed = [&](archive* a) {
        return std::unexpected("could not unpack the package into " + destination.string() + ": " +
                               archive_text(a));
    };
    archive_entry* entry = nullptr;
    for (;;) {
        int status = archive_read_next_header(reader->get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            return failed(reader->get());
        auto path = entry_components(archive_entry_pathname(entry));
        if (!path || path->empty())
            continue; // the archive's root: the destination is made from the top folder's entry or implicitly
        archive_entry_set_pathname(entry, under(destination, *path).c_str());
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            auto target = entry_components(hardlink);
            if (!target)
                return std::unexpected(target.error());
            archive_entry_set_hardlink(entry, under(destination, *target).c_str());
        }
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            return failed(writer.get());
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            int read = archive_read_data_block(reader->get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF)
                break;
            if (read < ARCHIVE_WARN)
                return failed(reader->get());
            if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                return failed(writer.get());
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return failed(writer.get());
    }
    // Closing sets the folders' own times and modes, which wait until their contents are in.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        return failed(writer.get());
    std::error_code ec;
    if (!fs::is_directory(destination, ec))
        return std::unexpected("could not unpack the package into " + destination.string());
    return {};
}

} // namespace roza_mirok::update
