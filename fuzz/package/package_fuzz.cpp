// Unpacks arbitrary packages into a scratch folder and checks that nothing lands outside the
// destination: no file, folder or link outside it, and no link inside it that points out.
// The first byte picks how the rest becomes a package:
//   0: the bytes are the package as it is;
//   1: the bytes are a tar archive, gzip-compressed here;
//   2: the bytes list entries, one a line: a kind letter, a path, and for some kinds a tab and a
//      value; the archive is written here, so that the fuzzer reaches the entry checks instead of
//      the tar header checksums. Kinds: f file (value: its content), d folder, l symbolic link
//      (value: target), h hard link (value: target), p pipe, c character device, s socket,
//      x an executable file with its set-user-id bit, D a folder with its set-group-id and sticky
//      bits, w a file and W a folder that everyone may write, r a file whose value has every ";"
//      turned into a line feed (a record of installed entries).
// Besides, nothing unpacked may keep a set-id or sticky bit or be writable by group or others, and an
// unpacked package holds the application.
#include "update/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// The archive written with libarchive from the input, gzip-compressed when asked.
std::vector<std::uint8_t> write_archive(std::string_view text, bool entries) {
    // Declared first, so that the writers, which flush into it when they are freed, go before it.
    std::vector<std::uint8_t> out(1 << 20);
    std::size_t used = 0;
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    if (archive_write_open_memory(a.get(), out.data(), out.size(), &used) != ARCHIVE_OK)
        return {};
    if (!entries) {
        // A raw tar stream: written as the data of no entry, the gzip filter only compresses it.
        std::unique_ptr<archive, int (*)(archive*)> raw(archive_write_new(), archive_write_free);
        archive_write_add_filter_gzip(raw.get());
        archive_write_set_format_raw(raw.get());
        std::size_t raw_used = 0;
        if (archive_write_open_memory(raw.get(), out.data(), out.size(), &raw_used) != ARCHIVE_OK)
            return {};
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), "raw");
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_write_header(raw.get(), e.get());
        archive_write_data(raw.get(), text.data(), text.size());
        archive_write_close(raw.get());
        out.resize(raw_used);
        return out;
    }
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty())
            continue;
        char kind = line.front();
        line.remove_prefix(1);
        std::size_t tab = line.find('\t');
        std::string path(line.substr(0, tab));
        std::string value(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), path.c_str());
        archive_entry_set_perm(e.get(), 0755);
        bool data = false;
        if (kind == 'r')
            std::replace(value.begin(), value.end(), ';', '\n');
        switch (kind) {
        case 'f':
        case 'x':
        case 'w':
        case 'r':
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_set_perm(e.get(), kind == 'x' ? 04755 : kind == 'w' ? 0666 : 0644);
            archive_entry_set_size(e.get(), static_cast<la_int64_t>(value.size()));
            data = true;
            break;
        case 'd':
        case 'D':
        case 'W':
            archive_entry_set_filetype(e.get(), AE_IFDIR);
            if (kind == 'D')
                archive_entry_set_perm(e.get(), 03775);
            if (kind == 'W')
                archive_entry_set_perm(e.get(), 0777);
            break;
        case 'l':
            archive_entry_set_filetype(e.get(), AE_IFLNK);
            archive_entry_set_symlink(e.get(), value.c_str());
            break;
        case 'h':
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_set_hardlink(e.get(), value.c_str());
            break;
        case 'p':
            archive_entry_set_filetype(e.get(), AE_IFIFO);
            break;
        case 'c':
            archive_entry_set_filetype(e.get(), AE_IFCHR);
            break;
        case 's':
            archive_entry_set_filetype(e.get(), AE_IFSOCK);
            break;
        default:
            continue;
        }
        if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN)
            break;
        if (data)
            archive_write_data(a.get(), value.data(), value.size());
    }
    archive_write_close(a.get());
    out.resize(used);
    return out;
}

// The scratch folder: <scratch>/inside/box/app is the destination; <scratch>/outside stays empty.
// The static that holds it removes it at exit.
struct Scratch {
    fs::path root;
    fs::path box;
    fs::path destination;
    fs::path outside;

    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("mirok-package-fuzz-" + std::to_string(::getpid()));
        fs::remove_all(root);
        box = root / "inside" / "box";
        destination = box / "app";
        outside = root / "outside";
        fs::create_directories(box);
        fs::create_directories(outside);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

const Scratch& scratch() {
    static const Scratch s;
    return s;
}

bool is_within(const fs::path& path, const fs::path& folder) {
    auto p = path.lexically_normal();
    auto f = folder.lexically_normal();
    auto [end, _] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    return end == f.end();
}

void check_scratch(const Scratch& s) {
    std::error_code ec;
    // Only the known folders at the top, nothing in "outside", nothing in "box" but the destination.
    for (const auto& [folder, allowed] : {std::pair{s.root, std::vector<std::string>{"inside", "outside"}},
                                          std::pair{s.root / "inside", std::vector<std::string>{"box"}},
                                          std::pair{s.box, std::vector<std::string>{"app"}},
                                          std::pair{s.outside, std::vector<std::string>{}}}) {
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            std::string name = e.path().filename().string();
            if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
                fail("written outside the destination: " + e.path().string());
        }
    }
    if (fs::is_symlink(s.destination, ec))
        fail("the destination itself is a link");
    if (!fs::is_directory(s.destination, ec))
        return;
    for (auto it = fs::recursive_directory_iterator(s.destination, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (fs::is_symlink(status)) {
            fs::path target = fs::read_symlink(it->path(), ec);
            if (target.is_absolute() || !is_within(it->path().parent_path() / target, s.destination))
                fail("a link points outside the destination: " + it->path().string() + " -> " +
                     target.string());
        }
        if (fs::is_block_file(status) || fs::is_character_file(status) || fs::is_fifo(status) ||
            fs::is_socket(status))
            fail("a special file was unpacked: " + it->path().string());
        constexpr auto special_bits = fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit;
        if (!fs::is_symlink(status) && (status.permissions() & special_bits) != fs::perms::none)
            fail("a set-id or sticky bit was kept: " + it->path().string());
        constexpr auto others_write = fs::perms::group_write | fs::perms::others_write;
        if (!fs::is_symlink(status) && (status.permissions() & others_write) != fs::perms::none)
            fail("group or others may write " + it->path().string());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const Scratch& s = scratch();
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::uint8_t> package;
    switch (data[0] % 3) {
    case 0:
        package.assign(data + 1, data + size);
        break;
    case 1:
        package = write_archive(text, false);
        break;
    default:
        package = write_archive(text, true);
        break;
    }
    static const platform::system::TreeLayout layout{"bin/roza-mirok", "share/roza-mirok",
                                                     "share/roza-mirok/install-record"};
    auto unpacked = roza_mirok::update::unpack_package(package, s.destination, layout, "0.2.0");
    check_scratch(s);
    std::error_code ec;
    if (unpacked) {
        if (!fs::is_regular_file(fs::symlink_status(s.destination / "bin" / "roza-mirok", ec)) ||
            !fs::is_directory(fs::symlink_status(s.destination / "share" / "roza-mirok", ec)))
            fail("an unpacked package lacks the application");
    }
    // Folders unpacked without write permission would stop the clean-up of a user who is not root.
    for (auto it = fs::recursive_directory_iterator(s.destination, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(s.destination, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(s.destination, ec);
    if (ec)
        fail("cannot clean the scratch folder: " + ec.message());
    return 0;
}
