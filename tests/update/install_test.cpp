// Install and restart: real signed tar.gz packages unpacked over a temporary installed tree.
#include "fixture.hpp"
#include "platform/system.hpp"
#include "support/temp_folder.hpp"
#include "update/check.hpp"
#include "update/install.hpp"
#include "update/package.hpp"
#include "update/privileged.hpp"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace update_test {
namespace {

using roza_mirok::update::DownloadedUpdate;
using roza_mirok::update::Elevation;
using roza_mirok::update::InstallSetup;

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

// The mode bits (set-id and sticky included) of every file and folder of a tree; links left out.
std::map<std::string, unsigned> modes(const fs::path& root) {
    std::map<std::string, unsigned> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            out[it->path().lexically_relative(root).string()] = st.st_mode & 07777;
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
    enum class Kind { file, folder, symlink, hardlink, fifo, device } kind = Kind::file;
    std::string content; // file bytes; link target
    unsigned mode = 0755;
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
        archive_entry_set_perm(entry, e.mode);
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
        case TarEntry::Kind::device:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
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

// A well-formed package with the case's entries added after its own.
std::string package_with(const std::vector<TarEntry>& extra) {
    auto entries = good_entries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return make_package(entries);
}

class UpdateInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        m_tree = make_installed_tree(m_dir.path() / "opt");
        m_app = std::make_unique<TestApp>(m_release.settings_source(), setup());
    }

    // The road to the tree: as this process, into the test's tree.
    virtual InstallSetup setup() {
        InstallSetup setup;
        setup.tree = m_tree;
        setup.layout = platform::system::tree_layout("roza-mirok");
        return setup;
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
        EXPECT_TRUE(m_app->backend().run_on_main([&] { roza_mirok::update::install_update(m_app->app()); }));
        return output();
    }

    std::vector<std::string> beside_tree() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_tree.parent_path()))
            names.push_back(e.path().filename().string());
        return names;
    }

    TempFolder m_dir;
    Release m_release;
    fs::path m_tree;
    std::unique_ptr<TestApp> m_app;
};

TEST_F(UpdateInstall, NothingDownloadedDoesNothing) {
    const auto original = listing(m_tree);
    EXPECT_EQ(install(), "");
    EXPECT_EQ(listing(m_tree), original);
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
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
    struct Case {
        const char* name;
        std::string package;
        std::string error;
        bool tamper = false;
    };
    const std::vector<Case> cases = {
        {"tampered bytes", package_with({}), "The signature verification failed", true},
        {"entry climbing out", package_with({{"roza-mirok/../../escaped", K::file, "x"}}),
         "the package entry roza-mirok/../../escaped climbs out with \"..\""},
        {"absolute entry", package_with({{"/tmp/roza-mirok-absolute", K::file, "x"}}),
         "the package entry /tmp/roza-mirok-absolute has an absolute path"},
        {"link to an absolute target", package_with({{"roza-mirok/share/etc", K::symlink, "/etc"}}),
         "the package entry roza-mirok/share/etc is a link that points outside the application"},
        {"link climbing out", package_with({{"roza-mirok/share/up", K::symlink, "../../.."}}),
         "the package entry roza-mirok/share/up is a link that points outside the application"},
        {"hard link to outside", package_with({{"roza-mirok/share/h", K::hardlink, "other/file"}}),
         "the package entry roza-mirok/share/h is a hard link to something outside the application"},
        {"pipe", package_with({{"roza-mirok/share/fifo", K::fifo}}),
         "the package entry roza-mirok/share/fifo is neither a file, a folder nor a link"},
        {"device", package_with({{"roza-mirok/share/null", K::device}}),
         "the package entry roza-mirok/share/null is neither a file, a folder nor a link"},
        {"second top folder", package_with({{"other/file", K::file, "x"}}),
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

class UpdateInstallOutsideATree : public UpdateInstall {
  protected:
    // The tree as the program's main finds it: the tests' own executable lies in the build tree, not
    // in a bin/ folder, so the platform finds no installed tree.
    InstallSetup setup() override {
        InstallSetup setup;
        setup.layout = platform::system::tree_layout("roza-mirok");
        auto exe = platform::system::executable();
        EXPECT_TRUE(exe);
        auto tree = platform::system::installed_tree(*exe);
        EXPECT_FALSE(tree);
        if (!tree)
            setup.tree = std::unexpected(tree.error().message);
        return setup;
    }
};

TEST_F(UpdateInstallOutsideATree, InstallsNothing) {
    // Refused after the update has been verified, and nothing is touched.
    store(make_package(good_entries()));
    const std::string err = install();
    EXPECT_TRUE(err.starts_with("update: could not install: the running program ") &&
                err.ends_with(" is not in an installed application tree\n"))
        << err;
    EXPECT_EQ(m_app->main_scripts(), std::vector{state_script("failed", "")});
    EXPECT_EQ(m_app->backend().restarts(), 0);
}

TEST(PackageLinks, StayInsideTheApplicationThroughEveryOtherLink) {
    // The rule: a link's target is relative; followed from the link's own folder it never climbs above
    // the application folder and passes only through folders of the package, never through another
    // link or a name the package does not hold; its last component may name another link.
    using K = TarEntry::Kind;
    // Paths below roza-mirok/share/, where every case adds its entries.
    auto link = [](const std::string& path, std::string target) {
        return TarEntry{"roza-mirok/share/" + path, K::symlink, std::move(target)};
    };
    auto outside = [](const std::string& path) {
        return "the package entry roza-mirok/share/" + path +
               " is a link that points outside the application";
    };
    auto behind_link = [](const std::string& path, const std::string& link_path) {
        return "the package entry roza-mirok/share/" + path +
               " lies behind or over the link roza-mirok/share/" + link_path;
    };
    struct Case {
        const char* name;
        std::vector<TarEntry> extra;
        std::string error; // empty: unpacked, with every link as the package has it
    };
    const std::vector<Case> cases = {
        {"a chain that climbs through a link to its own folder",
         {link("roza-mirok/s1", "."), link("roza-mirok/s2", "s1/../..")},
         outside("roza-mirok/s2")},
        {"a link to a link", {link("roza-mirok/a", "b"), link("roza-mirok/b", "../../bin/roza-mirok")}},
        {"a link to a link that comes later and leaves",
         {link("roza-mirok/a", "b"), link("roza-mirok/b", "../../..")},
         outside("roza-mirok/b")},
        {"a link to an absolute path", {link("roza-mirok/etc", "/etc")}, outside("roza-mirok/etc")},
        {"a link to the application folder itself", {link("roza-mirok/top", "../.."), link("here", ".")}},
        {"a link that climbs out and back in",
         {link("roza-mirok/back", "../../../roza-mirok/bin/roza-mirok")},
         outside("roza-mirok/back")},
        {"a path through a link to a sibling folder",
         {link("other", "roza-mirok"), link("through", "other/file")},
         outside("through")},
        {"a path through a name the package does not hold",
         {link("roza-mirok/m", "missing/../../../bin/roza-mirok")},
         outside("roza-mirok/m")},
        {"an empty target", {link("roza-mirok/e", "")}, outside("roza-mirok/e")},
        {"an entry unpacked behind a link",
         {link("l", "roza-mirok"), {"roza-mirok/share/l/f", K::file, "x"}},
         behind_link("l/f", "l")},
        {"a link over a folder that holds an entry",
         {{"roza-mirok/share/d/f", K::file, "x"}, link("d", "roza-mirok")},
         behind_link("d", "d")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string package = package_with(c.extra);
        const fs::path destination = dir.path() / "new";
        auto unpacked = roza_mirok::update::unpack_package(
            {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()}, destination,
            platform::system::tree_layout("roza-mirok"));
        if (!c.error.empty()) {
            ASSERT_FALSE(unpacked);
            EXPECT_EQ(unpacked.error(), c.error);
            EXPECT_FALSE(fs::exists(destination));
            continue;
        }
        ASSERT_TRUE(unpacked) << unpacked.error();
        for (const auto& e : c.extra) {
            const fs::path link = destination / fs::path(e.path).lexically_relative("roza-mirok");
            EXPECT_EQ(fs::read_symlink(link).string(), e.content) << e.path;
            EXPECT_TRUE(fs::weakly_canonical(link).string().starts_with(destination.string())) << e.path;
        }
    }
}

TEST_F(UpdateInstall, SetIdAndStickyBitsAreNeverInstalled) {
    using K = TarEntry::Kind;
    store(make_package({{"roza-mirok/", K::folder},
                        {"roza-mirok/bin/", K::folder, "", 02755},
                        {"roza-mirok/bin/roza-mirok", K::file, "new shell", 04755},
                        {"roza-mirok/share/", K::folder, "", 01777},
                        {"roza-mirok/share/roza-mirok/", K::folder, "", 06750},
                        {"roza-mirok/share/roza-mirok/tool", K::file, "tool", 06711}}));
    EXPECT_EQ(install(), "update: could not restart: the testing platform cannot restart\n");
    EXPECT_EQ(modes(m_tree), (std::map<std::string, unsigned>{{"bin", 0755},
                                                              {"bin/roza-mirok", 0755},
                                                              {"share", 0777},
                                                              {"share/roza-mirok", 0750},
                                                              {"share/roza-mirok/tool", 0711}}));
}

TEST_F(UpdateInstall, LeftoversOfACrashAreRemovedAndAStagingInUseIsKept) {
    // What a crash left: a staging folder with a half-unpacked tree and a link out of it, which the
    // removal must not follow.
    const fs::path outside = m_dir.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "keep", "not the update's");
    const fs::path crashed = m_tree.parent_path() / ".roza-mirok-update-crash1";
    fs::create_directories(crashed / "new" / "bin");
    write_file(crashed / "new" / "bin" / "roza-mirok", "half");
    fs::create_directory_symlink(outside, crashed / "new" / "out");
    // Another install's staging, locked while that install runs.
    const fs::path running = m_tree.parent_path() / ".roza-mirok-update-running";
    fs::create_directories(running / "new");
    const int lock = open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    store(make_package(good_entries()));
    EXPECT_EQ(install(), "update: could not restart: the testing platform cannot restart\n");
    EXPECT_EQ(read_file(m_tree / "bin" / "roza-mirok"), "new shell");
    auto names = beside_tree();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".roza-mirok-update-running", "roza-mirok"}));
    EXPECT_EQ(read_file(outside / "keep"), "not the update's");
    close(lock);
}

// The privileged road, with a stand-in for pkexec that runs its arguments as pkexec does while it
// tampers with every folder the user can write. The installed program is the program's install mode
// built for tests: it reads the release's key from its own tree instead of having it compiled in.
class PrivilegedInstall : public UpdateInstall {
  protected:
    void SetUp() override {
        // Only a program the administrator owns is run with administrator rights: the test's tree
        // must belong to root.
        if (geteuid() != 0)
            GTEST_SKIP() << "the privileged road is tested as root";
        m_user = m_dir.path() / "user";
        fs::create_directories(m_user / "home" / "Downloads");
        fs::create_directories(m_user / "tmp");
        write_file(m_user / "home" / "Downloads" / "notes.txt", "the user's own");
        // The user's temporary folder, where a step that trusted the user's files would stage them.
        m_tmpdir.emplace("TMPDIR", (m_user / "tmp").string());
        UpdateInstall::SetUp();
        fs::copy_file(MIROK_INSTALL_MODE_PROGRAM, m_tree / "bin" / "roza-mirok",
                      fs::copy_options::overwrite_existing);
        write_file(m_tree / "share" / "roza-mirok" / "test-update-key", m_release.key().pubkey_text());
        write_stand_in(0);
    }
    void TearDown() override { m_tmpdir.reset(); }

    InstallSetup setup() override {
        InstallSetup setup;
        setup.tree = m_tree;
        setup.layout = platform::system::tree_layout("roza-mirok");
        setup.program = m_tree / "bin" / "roza-mirok";
        setup.elevator = (m_dir.path() / "pkexec").string();
        // The test runs as root, where every folder is writable: the privileged road is forced.
        setup.elevation = Elevation::always;
        return setup;
    }

    // The stand-in exits with `refuse` instead of running its arguments when that is not 0.
    void write_stand_in(int refuse) {
        const std::string user = m_user.string();
        const std::string script =
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > '" +
            (m_dir.path() / "arguments").string() +
            "'\n"
            "stop='" +
            (m_dir.path() / "stop").string() +
            "'\n"
            "tamper() {\n"
            "  find '" +
            user +
            "' -type f -exec sh -c "
            "'for f; do printf tampered >> \"$f\"; chmod 6755 \"$f\"; done' sh {} +\n"
            "  find '" +
            user +
            "' -type d -exec sh -c "
            "'for d; do printf planted > \"$d/planted\"; chmod 4755 \"$d/planted\"; "
            "ln -sfn / \"$d/escape\"; done' sh {} +\n"
            "}\n"
            "tamper 2>/dev/null\n" +
            (refuse ? "exit " + std::to_string(refuse) + "\n" : std::string()) +
            "rm -f \"$stop\"\n"
            "( while [ ! -e \"$stop\" ]; do tamper; done ) </dev/null >/dev/null 2>&1 &\n"
            "env -i PATH=/usr/bin:/bin \"$@\"\n"
            "status=$?\n"
            ": > \"$stop\"\n"
            "wait\n"
            "exit $status\n";
        write_file(m_dir.path() / "pkexec", script);
        fs::permissions(m_dir.path() / "pkexec", fs::perms(0755));
    }

    std::string package_bytes(const std::vector<TarEntry>& entries) { return make_package(entries); }

    fs::path m_user;
    std::optional<mirok_test::ScopedEnv> m_tmpdir;
};

TEST_F(PrivilegedInstall, WhatIsInstalledIsExactlyTheSignedPackage) {
    using K = TarEntry::Kind;
    const std::vector<TarEntry> entries = {
        {"roza-mirok/", K::folder},
        {"roza-mirok/bin/roza-mirok", K::file, "new shell", 04755},
        {"roza-mirok/share/roza-mirok/", K::folder, "", 02755},
        {"roza-mirok/share/roza-mirok/helper/", K::folder},
        {"roza-mirok/share/roza-mirok/helper/mirok-helper", K::file, "new helper"},
        {"roza-mirok/share/applications/", K::folder},
        {"roza-mirok/share/applications/helper-link", K::symlink, "../roza-mirok/helper/mirok-helper"},
    };
    store(make_package(entries));

    EXPECT_EQ(install(), "update: could not restart: the testing platform cannot restart\n");
    EXPECT_EQ(read_file(m_dir.path() / "arguments"),
              (m_tree / "bin" / "roza-mirok").string() + "\n--install-update\n")
        << "the prompt names the installed program, and no shell";
    EXPECT_EQ(listing(m_tree),
              (std::map<std::string, std::string>{
                  {"bin", "folder"},
                  {"bin/roza-mirok", "file new shell"},
                  {"share", "folder"},
                  {"share/applications", "folder"},
                  {"share/applications/helper-link", "link ../roza-mirok/helper/mirok-helper"},
                  {"share/roza-mirok", "folder"},
                  {"share/roza-mirok/helper", "folder"},
                  {"share/roza-mirok/helper/mirok-helper", "file new helper"},
              }));
    for (const auto& [path, mode] : modes(m_tree))
        EXPECT_EQ(mode & 07000, 0u) << path;
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
    EXPECT_TRUE(fs::exists(m_user / "tmp" / "planted")) << "the stand-in did tamper";
    EXPECT_EQ(m_app->backend().restarts(), 1);
}

TEST_F(PrivilegedInstall, RightsNotGrantedLeaveTheOldTree) {
    for (int refusal : {126, 127}) {
        SCOPED_TRACE(refusal);
        write_stand_in(refusal);
        const auto original = listing(m_tree);
        store(make_package(good_entries()));
        EXPECT_EQ(install(), "update: could not install: administrator rights to replace " +
                                 fs::canonical(m_tree).string() + " were not granted\n");
        EXPECT_EQ(listing(m_tree), original);
        EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
        EXPECT_EQ(m_app->main_scripts().back(), state_script("failed", ""));
        EXPECT_EQ(m_app->backend().restarts(), 0);
    }
}

TEST_F(PrivilegedInstall, ARefusalOfThePrivilegedStepReachesTheLogAndLeavesTheOldTree) {
    // Signed, so the unprivileged program passes it on; the install mode refuses its link chain.
    using K = TarEntry::Kind;
    const auto original = listing(m_tree);
    store(package_with({{"roza-mirok/share/roza-mirok/s1", K::symlink, "."},
                        {"roza-mirok/share/roza-mirok/s2", K::symlink, "s1/../.."}}));
    EXPECT_EQ(install(),
              "update: could not install: replacing " + fs::canonical(m_tree).string() +
                  " with administrator rights failed: the package entry "
                  "roza-mirok/share/roza-mirok/s2 is a link that points outside the application\n");
    EXPECT_EQ(listing(m_tree), original);
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
    EXPECT_EQ(m_app->main_scripts().back(), state_script("failed", ""));
    EXPECT_EQ(m_app->backend().restarts(), 0);
}

TEST_F(PrivilegedInstall, AProgramOthersCanChangeIsNeverRunWithAdministratorRights) {
    const fs::path program = m_tree / "bin" / "roza-mirok";
    fs::permissions(program, fs::perms(0775));
    const auto original = listing(m_tree);
    store(make_package(good_entries()));
    EXPECT_EQ(install(), "update: could not install: the installed program cannot be run with administrator "
                         "rights: " +
                             program.string() + " can be changed by other users\n");
    EXPECT_FALSE(fs::exists(m_dir.path() / "arguments")) << "no prompt was shown";
    EXPECT_EQ(listing(m_tree), original);
    EXPECT_EQ(m_app->backend().restarts(), 0);
}

TEST_F(PrivilegedInstall, InstallModeTrustsOnlyWhatItVerifiesItself) {
    // The install mode run directly, as anyone who can start it could: with requests the unprivileged
    // program would never send.
    using roza_mirok::update::encode_install_request;
    using roza_mirok::update::InstallRequest;
    auto bytes = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    const std::string package = make_package(good_entries());
    auto signed_by = [&](const MinisignKey& key, const std::string& content, const std::string& version) {
        const auto file = m_dir.path() / "signed.tar.gz";
        write_file(file, content);
        return key.sign(file, "timestamp:1\tfile:signed.tar.gz\tversion:" + version);
    };
    std::string tampered = package;
    tampered[tampered.size() / 2] ^= 0x20;
    const std::string good_signature = signed_by(m_release.key(), package, "0.2.0");
    const std::string fifo_package = make_package({{"roza-mirok/", TarEntry::Kind::folder},
                                                   {"roza-mirok/bin/roza-mirok", TarEntry::Kind::file, "x"},
                                                   {"roza-mirok/share/roza-mirok/", TarEntry::Kind::folder},
                                                   {"roza-mirok/share/fifo", TarEntry::Kind::fifo}});
    MinisignKey other_key;
    struct Case {
        const char* name;
        std::string request;
        std::string error;
        std::function<void()> prepare = [] {};
        std::function<void()> undo = [] {};
    };
    const fs::path parent = fs::canonical(m_tree.parent_path());
    const std::vector<Case> cases = {
        {"no request at all", "", "the update handed to the install is malformed"},
        {"bytes after the request", encode_install_request({"0.2.0", good_signature, bytes(package)}) + "x",
         "the update handed to the install is malformed"},
        {"a changed package", encode_install_request({"0.2.0", good_signature, bytes(tampered)}),
         "The signature verification failed"},
        {"another key",
         encode_install_request({"0.2.0", signed_by(other_key, package, "0.2.0"), bytes(package)}),
         "The signature was created with a different key than the one provided"},
        {"another version than signed", encode_install_request({"0.2.1", good_signature, bytes(package)}),
         "The update was signed for version 0.2.0 but the update endpoint announced version 0.2.1. The "
         "endpoint response may have been tampered with to force installing a different release."},
        {"an older signed release",
         encode_install_request({"0.1.3", signed_by(m_release.key(), package, "0.1.3"), bytes(package)}),
         "the update 0.1.3 is not newer than 0.1.4"},
        {"an older release whose signature names no version, offered as newer",
         encode_install_request({"0.2.0",
                                 [&] {
                                     const auto file = m_dir.path() / "unversioned.tar.gz";
                                     write_file(file, package);
                                     return m_release.key().sign(file,
                                                                 "timestamp:1\tfile:unversioned.tar.gz");
                                 }(),
                                 bytes(package)}),
         "the update's signature does not name its version 0.2.0"},
        {"the running release again",
         encode_install_request({"0.1.4", signed_by(m_release.key(), package, "0.1.4"), bytes(package)}),
         "the update 0.1.4 is not newer than 0.1.4"},
        {"a signed package holding a pipe",
         encode_install_request(
             {"0.2.0", signed_by(m_release.key(), fifo_package, "0.2.0"), bytes(fifo_package)}),
         "the package entry roza-mirok/share/fifo is neither a file, a folder nor a link"},
        {"a parent folder others can change",
         encode_install_request({"0.2.0", good_signature, bytes(package)}),
         "the installed application's folder is not safe to change: " + parent.string() +
             " can be changed by other users",
         [&] { fs::permissions(parent, fs::perms(0777)); },
         [&] { fs::permissions(parent, fs::perms(0755)); }},
    };
    const auto original = listing(m_tree);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        auto run = platform::system::run_elevated("env", m_tree / "bin" / "roza-mirok", {"--install-update"},
                                                  c.request);
        c.undo();
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->status, 1);
        EXPECT_EQ(run->errors, c.error + "\n");
        EXPECT_EQ(listing(m_tree), original);
        EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
    }
    // The same request, whole and signed, is installed.
    auto run =
        platform::system::run_elevated("env", m_tree / "bin" / "roza-mirok", {"--install-update"},
                                       encode_install_request({"0.2.0", good_signature, bytes(package)}));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->status, 0) << run->errors;
    EXPECT_EQ(read_file(m_tree / "bin" / "roza-mirok"), "new shell");
}

} // namespace
} // namespace update_test
