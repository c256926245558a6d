// Install and restart: real signed tar.gz packages unpacked over a temporary installed tree.
#include "fixture.hpp"
#include "update/check.hpp"
#include "update/install.hpp"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <sys/stat.h>

namespace update_test {
namespace {

using roza_mirok::update::DownloadedUpdate;

// What a tree holds: every path with its kind and content (a file's bytes, a link's target).
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            out[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "folder";
        else
            out[rel] = "file " + read_file(it->path());
    }
    return out;
}

// An installed tree as `cmake --install` lays it out, in a folder of its own.
fs::path make_installed_tree(const fs::path& prefix_parent) {
    const fs::path tree = prefix_parent / "roza-mirok";
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "share" / "roza-mirok" / "helper");
    write_file(tree / "bin" / "roza-mirok", "old shell");
    write_file(tree / "share" / "roza-mirok" / "helper" / "mirok-helper", "old helper");
    write_file(tree / "share" / "roza-mirok" / "old-only.txt", "gone after the update");
    return tree;
}

// The package of a new version, made by the tar tool from a folder laid out like the installed tree.
std::string make_package_with_tar(const fs::path& work) {
    const fs::path app = work / "stage" / "roza-mirok";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "share" / "roza-mirok" / "helper");
    fs::create_directories(app / "share" / "applications");
    write_file(app / "bin" / "roza-mirok", "new shell");
    fs::permissions(app / "bin" / "roza-mirok", fs::perms(0755));
    write_file(app / "share" / "roza-mirok" / "helper" / "mirok-helper", "new helper");
    write_file(app / "share" / "applications" / "roza-mirok.desktop", "[Desktop Entry]\n");
    fs::create_symlink("../roza-mirok/helper/mirok-helper", app / "share" / "applications" / "helper-link");
    run({"tar", "-czf", (work / "package.tar.gz").string(), "-C", (work / "stage").string(), "roza-mirok"});
    return read_file(work / "package.tar.gz");
}

struct TarEntry {
    std::string path;
    enum class Kind { file, folder, symlink, hardlink, fifo } kind = Kind::file;
    std::string content; // file bytes; link target
};

// A package with exactly these entries, written by libarchive, so that it can hold what the tar tool
// would refuse to make.
std::string make_package(const std::vector<TarEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    std::vector<char> buffer(1 << 20);
    std::size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, 0755);
        switch (e.kind) {
        case TarEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case TarEntry::Kind::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case TarEntry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case TarEntry::Kind::hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            break;
        case TarEntry::Kind::fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
        if (e.kind == TarEntry::Kind::file)
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// The entries of a well-formed package, to which a case adds one.
std::vector<TarEntry> good_entries() {
    using K = TarEntry::Kind;
    return {{"roza-mirok/", K::folder},
            {"roza-mirok/bin/roza-mirok", K::file, "new shell"},
            {"roza-mirok/share/roza-mirok/", K::folder}};
}

class UpdateInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        m_tree = make_installed_tree(m_dir.path() / "opt");
        m_app = std::make_unique<TestApp>(m_release.settings_source());
    }

    // Puts a package signed for 0.2.0 into Updates, as a finished download would.
    void store(const std::string& package, std::optional<std::string> tampered = std::nullopt) {
        const auto file = m_dir.path() / "package.tar.gz";
        write_file(file, package);
        updater::Update update;
        update.version = "0.2.0";
        update.current_version = "0.1.4";
        update.signature = m_release.key().sign(file, "timestamp:1\tfile:package.tar.gz\tversion:0.2.0");
        update.settings = m_release.settings();
        const std::string& bytes = tampered ? *tampered : package;
        auto& updates = m_app->updates();
        std::lock_guard lock(updates.downloaded_lock);
        updates.downloaded = DownloadedUpdate{update, updater::Package(bytes.begin(), bytes.end())};
    }

    // The lines the update service wrote since the last look, each ended by a line feed as on standard
    // error.
    std::string output() {
        std::string text;
        for (const auto& line : m_app->take_lines())
            text += line + "\n";
        return text;
    }

    // Runs the install on the main thread, as the navigation filter does; gives the lines it wrote.
    std::string install() {
        output();
        EXPECT_TRUE(m_app->backend().run_on_main(
            [&] { roza_mirok::update::install_update(m_app->app(), [&] { return m_tree; }); }));
        return output();
    }

    std::vector<std::string> beside_tree() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_tree.parent_path()))
            names.push_back(e.path().filename().string());
        return names;
    }

    TempDir m_dir;
    Release m_release;
    fs::path m_tree;
    std::unique_ptr<TestApp> m_app;
};

TEST_F(UpdateInstall, NothingDownloadedDoesNothing) {
    bool located = false;
    ASSERT_TRUE(m_app->backend().run_on_main([&] {
        roza_mirok::update::install_update(m_app->app(), [&]() -> std::expected<fs::path, std::string> {
            located = true;
            return m_tree;
        });
    }));
    EXPECT_EQ(output(), "");
    EXPECT_FALSE(located);
    EXPECT_TRUE(m_app->main_scripts().empty());
    EXPECT_EQ(m_app->backend().restarts(), 0);
}

TEST_F(UpdateInstall, DownloadedPackageReplacesTheTreeAndRestarts) {
    // The whole road: a check downloads the signed package from the server, the install puts it in place.
    m_release.publish("0.2.0", make_package_with_tar(m_dir.path()), "0.2.0");
    roza_mirok::update::check_for_update(m_app->app(), roza_mirok::update::CheckKind::periodic);
    ASSERT_EQ(output(), "update: 0.2.0 downloaded, waiting for a restart\n");
    const auto before = m_app->main_scripts().size();

    const std::string err = install();
    EXPECT_EQ(m_app->backend().restarts(), 1);
    // The testing platform cannot restart, so the restart's own failure is what is left to report.
    EXPECT_EQ(err, "update: could not restart: the testing platform cannot restart\n");
    EXPECT_EQ(listing(m_tree),
              (std::map<std::string, std::string>{
                  {"bin", "folder"},
                  {"bin/roza-mirok", "file new shell"},
                  {"share", "folder"},
                  {"share/applications", "folder"},
                  {"share/applications/helper-link", "link ../roza-mirok/helper/mirok-helper"},
                  {"share/applications/roza-mirok.desktop", "file [Desktop Entry]\n"},
                  {"share/roza-mirok", "folder"},
                  {"share/roza-mirok/helper", "folder"},
                  {"share/roza-mirok/helper/mirok-helper", "file new helper"},
              }));
    EXPECT_EQ(fs::status(m_tree / "bin" / "roza-mirok").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"})
        << "the old tree and the staging are gone";
    EXPECT_EQ(m_app->downloaded_version(), std::nullopt);
    ASSERT_EQ(m_app->main_scripts().size(), before + 1);
    EXPECT_EQ(m_app->main_scripts().back(), state_script("failed", ""));
}

TEST_F(UpdateInstall, RefusedPackagesLeaveTheOldTreeAsItWas) {
    using K = TarEntry::Kind;
    auto with = [](std::vector<TarEntry> extra) {
        auto entries = good_entries();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return make_package(entries);
    };
    struct Case {
        const char* name;
        std::string package;
        std::string error;
        bool tamper = false;
    };
    const std::vector<Case> cases = {
        {"tampered bytes", with({}), "The signature verification failed", true},
        {"entry climbing out", with({{"roza-mirok/../../escaped", K::file, "x"}}),
         "the package entry roza-mirok/../../escaped climbs out with \"..\""},
        {"absolute entry", with({{"/tmp/roza-mirok-absolute", K::file, "x"}}),
         "the package entry /tmp/roza-mirok-absolute has an absolute path"},
        {"link to an absolute target", with({{"roza-mirok/share/etc", K::symlink, "/etc"}}),
         "the package entry roza-mirok/share/etc is a link that points outside the application"},
        {"link climbing out", with({{"roza-mirok/share/up", K::symlink, "../../.."}}),
         "the package entry roza-mirok/share/up is a link that points outside the application"},
        {"hard link to outside", with({{"roza-mirok/share/h", K::hardlink, "other/file"}}),
         "the package entry roza-mirok/share/h is a hard link to something outside the application"},
        {"pipe", with({{"roza-mirok/share/fifo", K::fifo}}),
         "the package entry roza-mirok/share/fifo is neither a file, a folder nor a link"},
        {"second top folder", with({{"other/file", K::file, "x"}}),
         "the package holds more than one folder at its top: roza-mirok and other"},
        {"no shell", make_package({{"roza-mirok/share/roza-mirok/", K::folder}}),
         "the package's folder roza-mirok does not hold the application (bin/roza-mirok and "
         "share/roza-mirok/)"},
        {"shell is a link",
         make_package({{"roza-mirok/bin/roza-mirok", K::symlink, "../share/x"},
                       {"roza-mirok/share/roza-mirok/", K::folder}}),
         "the package's folder roza-mirok does not hold the application (bin/roza-mirok and "
         "share/roza-mirok/)"},
        {"not an archive", "plain bytes, signed all the same", ""},
    };
    const auto original = listing(m_tree);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tamper) {
            std::string tampered = c.package;
            tampered[tampered.size() / 2] ^= 0x20;
            store(c.package, tampered);
        } else {
            store(c.package);
        }
        const auto scripts_before = m_app->main_scripts().size();
        const std::string err = install();
        if (c.error.empty())
            EXPECT_TRUE(err.starts_with("update: could not install: the package is not a")) << err;
        else
            EXPECT_EQ(err, "update: could not install: " + c.error + "\n");
        EXPECT_EQ(listing(m_tree), original);
        EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
        EXPECT_FALSE(fs::exists(m_dir.path() / "escaped"));
        EXPECT_FALSE(fs::exists("/tmp/roza-mirok-absolute"));
        EXPECT_EQ(m_app->backend().restarts(), 0);
        EXPECT_EQ(m_app->downloaded_version(), std::nullopt)
            << "an install takes the update out whatever happens";
        auto scripts = m_app->main_scripts();
        ASSERT_EQ(scripts.size(), scripts_before + 1);
        EXPECT_EQ(scripts.back(), state_script("failed", ""));
    }
    // Taken out by the failed install, nothing is left for a second request.
    EXPECT_EQ(install(), "");
}

TEST_F(UpdateInstall, TreeSharedWithOtherProgramsIsNotReplaced) {
    write_file(m_tree / "bin" / "other-program", "someone else's");
    const auto original = listing(m_tree);
    store(make_package(good_entries()));
    EXPECT_EQ(install(), "update: could not install: " + fs::canonical(m_tree).string() +
                             " is shared with other programs (" + fs::canonical(m_tree).string() +
                             "/bin/other-program); it cannot be replaced by an update\n");
    EXPECT_EQ(listing(m_tree), original);
    EXPECT_EQ(m_app->backend().restarts(), 0);
}

TEST_F(UpdateInstall, ProgramOutsideAnInstalledTreeInstallsNothing) {
    // The tests' own executable lies in the build tree, not in a bin/ folder: the program's own
    // locator refuses it after the update has been verified, and nothing is touched.
    store(make_package(good_entries()));
    ASSERT_TRUE(m_app->backend().run_on_main([&] { roza_mirok::update::install_update(m_app->app()); }));
    const std::string err = output();
    EXPECT_TRUE(err.starts_with("update: could not install: the running program ") &&
                err.ends_with(" is not in an installed application tree\n"))
        << err;
    EXPECT_EQ(m_app->main_scripts(), std::vector{state_script("failed", "")});
    EXPECT_EQ(m_app->backend().restarts(), 0);
}

} // namespace
} // namespace update_test
