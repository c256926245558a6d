/*
 * Checks and unpacks an update package, a gzip-compressed tar, by reading the same bytes twice. On
 * the first walk, read_entry parses each header and PackageCheck records the single top folder,
 * the kind of every path, the links and the first group- or other-writable mode, while the record
 * entry's text is read. `finish` then checks the layout, every link target and the record. Only
 * after that succeeds does unpack_package walk the archive again and hand each entry to a
 * TreeWriter; check_release does only the first walk and also refuses writable entries.
 */
#include "update/package.hpp"

#include "update/record.hpp"
#include "updater/version.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace roza_mirok::update {

namespace fs = std::filesystem;

namespace {

// The deleter frees the libarchive reader on every return path of walk, including the early ones.
struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    // libarchive may give no message, so a fixed text keeps every error string non-empty.
    return text ? text : "unknown error";
}

std::expected<Reader, std::string> open_package(std::span<const std::uint8_t> package) {
    // The reader reads straight from the caller's memory, so `package` has to outlive the reader;
    // only gzip filtering and the tar format are enabled.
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

// Joins parts from index `from` on with "/". From 1 drops the top folder: {"app","bin","x"} gives
// "bin/x". A `from` at or past the end gives "".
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
    // The `<=` lets a trailing slash yield a final empty part: "a/b/" gives "a", "b" and "", and
    // "" gives one empty part.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Calls `visit` for every entry of the package, in order, with the reader at the entry's data; the
// first error, of the archive or of `visit`, ends the walk.
using Visit = std::function<std::expected<void, std::string>(archive* reader, archive_entry* entry)>;

std::expected<void, std::string> walk(std::span<const std::uint8_t> package, const Visit& visit) {
    // Each walk opens its own reader, so the check pass and the unpack pass each read the package
    // from its start.
    auto reader = open_package(package);
    if (!reader)
        return std::unexpected(reader.error());
    archive_entry* entry = nullptr;
    for (;;) {
        int status = archive_read_next_header(reader->get(), &entry);
        if (status == ARCHIVE_EOF)
            return {};
        // Statuses below ARCHIVE_WARN end the walk; an entry that reads with only a warning is
        // still visited.
        if (status < ARCHIVE_WARN)
            return std::unexpected("the package is not a readable tar.gz archive: " +
                                   archive_text(reader->get()));
        if (auto visited = visit(reader->get(), entry); !visited)
            return visited;
    }
}

// One parsed header. The archive's own root has an empty `path`. A hard link keeps the default
// kind and is told apart by a non-empty `hardlink`.
struct Entry {
    std::vector<std::string> path; // components, the application folder first
    Kind kind = Kind::file;
    std::vector<std::string> hardlink; // components of the linked entry, for hard links
    std::string target;                // a symbolic link's target
    unsigned mode = 0;
};

std::expected<Entry, std::string> read_entry(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw)
        return std::unexpected(std::string("the package holds an entry without a readable name"));
    std::string name = raw;
    auto path = entry_components(name);
    if (!path)
        return std::unexpected(path.error());
    Entry out;
    out.path = std::move(*path);
    // The mask keeps the permission, set-id and sticky bits and drops the file-type bits.
    out.mode = archive_entry_perm(entry) & 07777;
    // A hard link returns before the file-type switch, so its type in the header is never looked
    // at.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        auto target = entry_components(hardlink);
        if (!target)
            return std::unexpected(target.error());
        // A link to the archive's root would have no component left to name an existing file.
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
        // No target at all is judged as an empty one: a link that points nowhere inside.
        const char* target = archive_entry_symlink(entry);
        out.target = target ? target : "";
        break;
    }
    // Devices, pipes, sockets and any other type are refused here, before anything is recorded.
    default:
        return std::unexpected("the package entry " + name + " is neither a file, a folder nor a link");
    }
    return out;
}

// What the first walk learns of the package: its top folder, and the kind of every path inside it.
class PackageCheck {
  public:
    std::expected<void, std::string> add(const Entry& e) {
        // The root entry ("./") must be a plain folder. It is not recorded in `m_kinds`, and its
        // mode is not noted.
        if (e.path.empty()) {
            if (e.kind != Kind::directory || !e.hardlink.empty())
                return std::unexpected(std::string("the package's root entry is not a folder"));
            return {};
        }
        const std::string& first = e.path.front();
        const std::string name = join(e.path, 0);
        // The first named entry fixes the top folder. For example, "app/bin/x" followed by
        // "other/y" fails.
        if (m_top && *m_top != first)
            return std::unexpected("the package holds more than one folder at its top: " + *m_top + " and " +
                                   first);
        m_top = first;
        // A hard link's target must lie under the same top folder.
        if (!e.hardlink.empty() && e.hardlink.front() != first)
            return std::unexpected("the package entry " + name +
                                   " is a hard link to something outside the application");
        // The top folder's own entry has its mode noted but is not recorded in `m_kinds`, whose
        // paths are relative to that folder.
        if (e.path.size() == 1) {
            if (e.kind != Kind::directory || !e.hardlink.empty())
                return std::unexpected("the package's top entry " + first + " is not a folder");
            note_mode(name, e.mode);
            return {};
        }
        // Nothing is unpacked through a link, wherever in the archive that link comes.
        for (std::size_t n = 2; n < e.path.size(); ++n) {
            // Every folder above the entry is recorded as a folder. For app/a/b/c, n=2 gives "a"
            // and n=3 gives "a/b". This fails if an earlier entry made either of them a link or a
            // file, and it also makes a later entry that turns them into one fail.
            const std::string folder = join({e.path.begin(), e.path.begin() + static_cast<long>(n)}, 1);
            if (auto added = record(folder, Kind::directory, name); !added)
                return added;
        }
        Kind kind = e.kind;
        if (!e.hardlink.empty()) {
            // The linked path is looked up without its top folder and must already be recorded as
            // a file. A hard link that comes before its target in the archive is therefore
            // refused.
            auto linked = m_kinds.find(join(e.hardlink, 1));
            if (linked == m_kinds.end() || linked->second != Kind::file)
                return std::unexpected("the package entry " + name + " is a hard link to no file before it");
            kind = Kind::file;
        }
        if (auto added = record(join(e.path, 1), kind, name); !added)
            return added;
        // Links are only collected here, because a target may pass through folders that appear
        // later in the archive.
        if (kind == Kind::symlink)
            m_links.push_back({e.path, e.target});
        else if (e.hardlink.empty())
            note_mode(name, e.mode);
        return {};
    }

    // The text of the package's record of installed entries, read from its entry.
    void set_record(std::string text) { m_record = std::move(text); }

    // After the walk: the application is there, every link stays inside it, and the package's record
    // of installed entries names its version and every entry, so that the tree it makes can be
    // updated in its turn.
    std::expected<std::string, std::string> finish(const platform::system::TreeLayout& layout,
                                                   std::string_view version) const {
        // The top folder is unset only if the package held no entry other than its root.
        if (!m_top)
            return std::unexpected(std::string("the package holds no application folder"));
        if (!is(layout.executable, Kind::file) || !is(layout.resources, Kind::directory))
            return std::unexpected("the package's folder " + *m_top + " does not hold the application (" +
                                   layout.executable + " and " + layout.resources + "/)");
        for (const auto& [path, target] : m_links) {
            // The top folder is dropped, so the link's path and the target are both judged inside
            // the application folder.
            if (!stays_inside({path.begin() + 1, path.end()}, target))
                return std::unexpected("the package entry " + join(path, 0) +
                                       " is a link that points outside the application");
        }
        const std::string record_name = *m_top + "/" + layout.record;
        // `m_record` is set only from a regular-file entry at `layout.record`. Both the text and
        // an entry of file kind at that path are required.
        if (!m_record || !is(layout.record, Kind::file))
            return std::unexpected("the package holds no record of its entries (" + record_name + ")");
        auto record = parse_record(*m_record);
        if (!record)
            return std::unexpected("the package's " + record_name +
                                   " is not a record of installed entries: " + record.error());
        if (!same_version(record->version, version))
            return std::unexpected("the package's record names version " + record->version +
                                   ", but the package is offered as version " + std::string(version));
        if (!record->own_folder)
            return std::unexpected("the package's record " + record_name +
                                   " comes from an install into a folder that existed before");
        // Every path in `m_kinds` must be accounted for, including the folders implied by deeper
        // entries.
        for (const auto& [path, kind] : m_kinds) {
            if (!record->accounts_for(path, kind == Kind::directory))
                return std::unexpected("the package entry " + *m_top + "/" + path +
                                       " is not in its record of installed entries");
        }
        // On success the result is the top folder's name.
        return *m_top;
    }

    // The first entry, a link aside, that its group or other users could write, if any.
    const std::optional<std::string>& writable() const { return m_writable; }

  private:
    static bool same_version(std::string_view a, std::string_view b) {
        // When both versions parse, their parsed values are compared, so two spellings of one
        // version match. Otherwise the texts must be equal.
        auto va = updater::parse_version(a);
        auto vb = updater::parse_version(b);
        if (va && vb)
            return *va == *vb;
        return a == b;
    }

    void note_mode(const std::string& name, unsigned mode) {
        // Only the first entry with a group or other write bit is kept.
        if (!m_writable && (mode & (S_IWGRP | S_IWOTH)))
            m_writable = name;
    }

    // A path seen as one kind may not come back as another: a link or a file replacing a folder
    // would turn what was checked beneath it into something else.
    std::expected<void, std::string> record(const std::string& path, Kind kind, const std::string& entry) {
        // `emplace` keeps the first kind recorded for a path. The same path seen again with the
        // same kind, such as a folder listed twice, is allowed.
        auto [it, inserted] = m_kinds.emplace(path, kind);
        if (!inserted && it->second != kind) {
            if (it->second == Kind::symlink || kind == Kind::symlink)
                return std::unexpected("the package entry " + entry + " lies behind or over the link " +
                                       *m_top + "/" + path);
            return std::unexpected("the package entry " + entry + " makes " + *m_top + "/" + path +
                                   " both a folder and a file");
        }
        return {};
    }

    bool is(const std::string& path, Kind kind) const {
        auto found = m_kinds.find(path);
        return found != m_kinds.end() && found->second == kind;
    }

    // A link's target, followed from the link's folder, may pass only through folders of the package
    // (no other link, nothing the package does not hold) and never climbs above the application
    // folder; its last component may name anything, another link included, since every link is held
    // to the same rule. `link` is the link's path inside the application folder.
    bool stays_inside(const std::vector<std::string>& link, std::string_view target) const {
        // Empty and absolute targets are refused outright.
        if (target.empty() || target.front() == '/')
            return false;
        std::vector<std::string_view> parts;
        for (std::string_view part : split_at_slashes(target)) {
            // Empty and "." parts are dropped, so "a//./b" is followed as "a" then "b".
            if (!part.empty() && part != ".")
                parts.push_back(part);
        }
        // The walk starts in the link's folder: a link at {"bin","x"} starts at {"bin"}, and a
        // link at the top starts at {}.
        std::vector<std::string> at(link.begin(), link.end() - 1);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i] == "..") {
                // ".." in the application folder itself would climb above it, so the link is
                // refused.
                if (at.empty())
                    return false;
                at.pop_back();
                continue;
            }
            at.emplace_back(parts[i]);
            // Every part except the last must be a recorded folder. For example, bin/x ->
            // ../share/y goes from [bin] to [], then [share], which must be a folder, then [share,
            // y], which may be anything.
            if (i + 1 < parts.size() && !is(join(at, 0), Kind::directory))
                return false;
        }
        return true;
    }

    // The name of the single top-level folder, which every named entry shares.
    std::optional<std::string> m_top;
    // The kind of each path below the top folder, with no top-folder prefix.
    std::map<std::string, Kind> m_kinds; // by path inside the application folder
    // Each symbolic link's full path, with its top folder, paired with its raw target.
    std::vector<std::pair<std::vector<std::string>, std::string>> m_links;
    std::optional<std::string> m_record;
    std::optional<std::string> m_writable;
};

// 1 MiB bound on the record entry, which is read whole into memory.
constexpr std::size_t record_limit = 1 << 20;

// First walk: every entry is checked before anything is written.
std::expected<std::string, std::string> check_package(std::span<const std::uint8_t> package,
                                                      const platform::system::TreeLayout& layout,
                                                      std::string_view version, PackageCheck& check) {
    auto walked =
        walk(package, [&](archive* reader, archive_entry* entry) -> std::expected<void, std::string> {
            auto read = read_entry(entry);
            if (!read)
                return std::unexpected(read.error());
            if (auto added = check.add(*read); !added)
                return added;
            // The record is read during the first walk, while the reader sits at that entry's
            // data. Only a regular file at `layout.record`, not a hard link, counts.
            if (read->path.size() > 1 && read->kind == Kind::file && read->hardlink.empty() &&
                join(read->path, 1) == layout.record) {
                // The size is checked before the buffer is allocated, so an oversized header
                // cannot force a large allocation.
                if (archive_entry_size(entry) > static_cast<la_int64_t>(record_limit))
                    return std::unexpected("the package's record " + join(read->path, 0) + " is too large");
                std::string text(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
                // A short read of the record counts as an unreadable archive.
                if (archive_read_data(reader, text.data(), text.size()) !=
                    static_cast<la_ssize_t>(text.size()))
                    return std::unexpected("the package is not a readable tar.gz archive: " +
                                           archive_text(reader));
                check.set_record(std::move(text));
            }
            return {};
        });
    if (!walked)
        return std::unexpected(walked.error());
    // finish runs only after every entry has been added, since link and record checks need all
    // kinds known.
    return check.finish(layout, version);
}

} // namespace

std::expected<std::vector<std::string>, std::string> entry_components(std::string_view path) {
    // For example, "./app//bin/x" gives app, bin, x, and "./" gives no components. A ".." anywhere
    // is refused, even in "a/../a".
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

std::expected<void, std::string> check_release(std::span<const std::uint8_t> package,
                                               const platform::system::TreeLayout& layout,
                                               std::string_view version) {
    PackageCheck check;
    if (auto top = check_package(package, layout, version, check); !top)
        return std::unexpected(top.error());
    // This is the only check that check_release adds to those of the first walk.
    if (check.writable())
        return std::unexpected("the package entry " + *check.writable() +
                               " can be written by its group or by other users");
    return {};
}

std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> package,
                                                const fs::path& destination,
                                                const platform::system::TreeLayout& layout,
                                                std::string_view version) {
    PackageCheck check;
    if (auto top = check_package(package, layout, version, check); !top)
        return std::unexpected(top.error());

    // The writer is created only after the first walk has passed, so a refused package writes
    // nothing.
    auto writer = platform::system::TreeWriter::make(destination);
    if (!writer)
        return std::unexpected("could not unpack the package: " + writer.error().message);
    auto failed = [&](const platform::Error& error) {
        return std::unexpected("could not unpack the package: " + error.message);
    };
    // Owners are not restored: the new tree belongs to whoever installs it, as the old one did. The
    // writer drops set-id and sticky bits and the write bits of group and others.
    auto walked =
        walk(package, [&](archive* reader, archive_entry* entry) -> std::expected<void, std::string> {
            auto read = read_entry(entry);
            if (!read)
                return std::unexpected(read.error());
            if (read->path.empty())
                return {}; // the archive's root
            // The top folder is dropped, and `destination` takes its place, so the package's
            // folder name does not decide where the tree goes.
            const std::vector<std::string> path(read->path.begin() + 1, read->path.end());
            std::optional<platform::system::TreeWriter::Time> time;
            // A modification time is passed only when the header sets one; otherwise `time` stays
            // empty.
            if (archive_entry_mtime_is_set(entry))
                time = platform::system::TreeWriter::Time{archive_entry_mtime(entry),
                                                          archive_entry_mtime_nsec(entry)};
            if (!read->hardlink.empty()) {
                // The first walk proved that this path was an earlier regular file, so it has
                // already been written.
                const std::vector<std::string> existing(read->hardlink.begin() + 1, read->hardlink.end());
                if (auto linked = writer->hard_link(path, existing); !linked)
                    return failed(linked.error());
                return {};
            }
            switch (read->kind) {
            case Kind::directory:
                if (auto made = writer->folder(path, read->mode, time); !made)
                    return failed(made.error());
                return {};
            case Kind::symlink:
                if (auto made = writer->symlink(path, read->target, time); !made)
                    return failed(made.error());
                return {};
            case Kind::file:
                break;
            }
            auto file = writer->file(path, read->mode, time);
            if (!file)
                return failed(file.error());
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            la_int64_t end = 0;
            for (;;) {
                // Blocks are written at the offset libarchive reports, and `end` tracks the
                // furthest byte written, so gaps between blocks are left as they come.
                int status = archive_read_data_block(reader, &block, &size, &offset);
                if (status == ARCHIVE_EOF)
                    break;
                if (status != ARCHIVE_OK)
                    return std::unexpected("the package is not a readable tar.gz archive: " +
                                           archive_text(reader));
                if (auto written = file->write_at(offset, {static_cast<const std::uint8_t*>(block), size});
                    !written)
                    return failed(written.error());
                end = std::max(end, offset + static_cast<la_int64_t>(size));
            }
            // The header's size is passed to close when the header sets one; otherwise the end of
            // the furthest block is used.
            if (auto closed = file->close(archive_entry_size_is_set(entry) ? archive_entry_size(entry) : end);
                !closed)
                return failed(closed.error());
            return {};
        });
    // Errors from the walk are returned as they are, without the "could not unpack" prefix.
    if (!walked)
        return walked;
    // The writer is finished only after every entry has been written without error.
    if (auto finished = writer->finish(); !finished)
        return failed(finished.error());
    return {};
}

} // namespace roza_mirok::update
