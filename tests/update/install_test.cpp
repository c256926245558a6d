// Install and restart: real signed tar.gz packages unpacked over a temporary installed tree.
#include "fixture.hpp"
#include "os/io.hpp"
#include "os/process.hpp"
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
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace update_test {
namespace {

using roza_mirok::update::DownloadedUpdate;
using roza_mirok::update::Elevation;
using roza_mirok::update::InstallSetup;

// What a tree holds: every path with its kind and content (a file's bytes, a link's target).
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> out;
    // Recursive iteration does not follow links into folders by default, so a link to a folder is
    // listed with its target, not its contents.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = it->path().lexically_relative(root).string();
        // is_symlink is tested first because is_directory follows links, and a link to a folder
        // would otherwise be listed as a folder.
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
        // lstat, not stat, sees a link's own type so links can be skipped; & 07777 keeps the
        // permission, set-id and sticky bits and drops the file type.
        if (lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            out[it->path().lexically_relative(root).string()] = st.st_mode & 07777;
    }
    return out;
}

// The record's path inside the tree. Every record lists itself among its entries.
const std::string record_path = "share/roza-mirok/install-record";

// What the refusal of a tree that others can change says to do.
std::string unsafe_advice(const fs::path& tree) {
    return "; an update needs " + tree.string() +
           " and the folder that holds it to belong to the one who installs updates and to be writable by "
           "nobody else: the administrator for a tree in a folder such as /opt, you for a tree in a folder "
           "of your own";
}

// The text of a record of installed entries.
std::string record_text(const std::string& version, const std::vector<std::string>& entries,
                        const std::string& folder = "own") {
    // The format is a version line, a folder line, then one entry line per path. The tests use
    // folder "shared" for a tree that existed before the install.
    std::string text = "version " + version + "\nfolder " + folder + "\n";
    for (const auto& entry : entries)
        text += "entry " + entry + "\n";
    return text;
}

// Writes the record of a tree that lists everything in it but its folders, as an install would.
void write_record(const fs::path& tree, const std::string& version) {
    // The record's own path is listed ahead because the file is written only afterwards and the
    // iterator may not find it.
    std::vector<std::string> entries{record_path};
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
        // Keeps files and links, including links to folders; plain folders are left out because
        // their entries imply them.
        if (!it->is_directory() || it->is_symlink())
            entries.push_back(it->path().lexically_relative(tree).string());
    }
    // Sorting and then removing duplicates lists record_path once even when the record already
    // exists and the iterator finds it too.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    write_file(tree / record_path, record_text(version, entries));
}

// An installed tree of 0.1.4 as `cmake --install` lays it out, in a folder of its own.
fs::path make_installed_tree(const fs::path& prefix_parent) {
    // The tree sits in a folder of its own below prefix_parent. old-only.txt exists only in this
    // old tree, so a full install must remove it.
    const fs::path tree = prefix_parent / "roza-mirok";
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "share" / "roza-mirok" / "helper");
    write_file(tree / "bin" / "roza-mirok", "old shell");
    write_file(tree / "share" / "roza-mirok" / "helper" / "mirok-helper", "old helper");
    write_file(tree / "share" / "roza-mirok" / "old-only.txt", "gone after the update");
    write_record(tree, "0.1.4");
    return tree;
}

// The package of a new version, made by the tar tool from a folder laid out like the installed tree.
std::string make_package_with_tar(const fs::path& work) {
    // The staging holds the application folder itself, so the archive has exactly one top folder,
    // named like the tree.
    const fs::path app = work / "stage" / "roza-mirok";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "share" / "roza-mirok" / "helper");
    fs::create_directories(app / "share" / "applications");
    write_file(app / "bin" / "roza-mirok", "new shell");
    // 0755 gives the packed shell an owner execute bit, which the full-install test checks after
    // unpacking.
    fs::permissions(app / "bin" / "roza-mirok", fs::perms(0755));
    write_file(app / "share" / "roza-mirok" / "helper" / "mirok-helper", "new helper");
    write_file(app / "share" / "applications" / "roza-mirok.desktop", "[Desktop Entry]\n");
    // A relative link that stays inside the application folder, so the install accepts it and
    // keeps it as a link.
    fs::create_symlink("../roza-mirok/helper/mirok-helper", app / "share" / "applications" / "helper-link");
    write_record(app, "0.2.0");
    // -C makes every path in the archive start at the application folder's name.
    run({"tar", "-czf", (work / "package.tar.gz").string(), "-C", (work / "stage").string(), "roza-mirok"});
    return read_file(work / "package.tar.gz");
}

struct TarEntry {
    std::string path;
    // Each kind maps to one libarchive file type in make_raw_package; hardlink is a regular file
    // that names its target.
    enum class Kind { file, folder, symlink, hardlink, fifo, device } kind = Kind::file;
    std::string content; // file bytes; link target
    // Permission bits written into the header; the mode tests pass set-id, sticky and group or
    // other write bits through this field.
    unsigned mode = 0755;
};

// A package with exactly these entries, written by libarchive, so that it can hold what the tar tool
// would refuse to make.
std::string make_raw_package(const std::vector<TarEntry>& entries) {
    // A gzip-compressed tar, the same kind of file that tar -z makes.
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // A fixed 1 MiB buffer. archive_write_open_memory reports the bytes written through used, so
    // each package made here has to fit in it.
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
            // Only regular files carry a size, and their data follows the header.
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
            // A hard link is typed as a regular file, names its target in the hardlink field and
            // carries no data.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            break;
        case TarEntry::Kind::fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        case TarEntry::Kind::device:
            archive_entry_set_filetype(entry, AE_IFCHR);
            // A character device needs a device number in its header.
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        }
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
        // Data is written only for plain files; hard links, links, folders, pipes and devices
        // carry none.
        if (e.kind == TarEntry::Kind::file)
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the gzip stream, so used holds the final size only after this call.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// The record of 0.2.0 that lists every entry of the package's application folder but its folders.
TarEntry record_of(const std::vector<TarEntry>& entries, const std::string& version = "0.2.0") {
    // Lists every entry that is not a folder and lies under the top folder, by its path inside
    // that folder; for example the top folder's bin/<shell> becomes bin/<shell>.
    std::vector<std::string> listed{record_path};
    for (const auto& e : entries) {
        auto slash = e.path.find('/');
        // Entries outside the top folder, and folders, are not listed.
        if (e.kind != TarEntry::Kind::folder && slash != std::string::npos &&
            e.path.starts_with("roza-mirok/"))
            listed.push_back(e.path.substr(slash + 1));
    }
    // The record goes into the package as a 0644 file inside the top folder.
    return {"roza-mirok/" + record_path, TarEntry::Kind::file, record_text(version, listed), 0644};
}

// A package with these entries and a record of the version that lists them all.
std::string make_package(const std::vector<TarEntry>& entries, const std::string& version = "0.2.0") {
    // The record is appended after the entries it lists.
    auto all = entries;
    all.push_back(record_of(entries, version));
    return make_raw_package(all);
}

// The entries of a well-formed package, to which a case adds one.
std::vector<TarEntry> good_entries() {
    using K = TarEntry::Kind;
    // The top folder, the shell and the resource folder: the parts the refusal messages call the
    // application. make_package adds the record.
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

// Each test gets a temporary folder with an installed 0.1.4 tree under opt/ and a TestApp whose
// installs go to that tree. The release and its HTTPS server are members, so they exist before
// SetUp runs.
class UpdateInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tree must exist before the TestApp is built, because the install setup names it.
        m_tree = make_installed_tree(m_dir.path() / "opt");
        // setup() is virtual, so a subclass changes how the install reaches the tree before the
        // app is built.
        m_app = std::make_unique<TestApp>(m_release.settings_source(), setup());
    }

    // The road to the tree: as this process, into the test's tree.
    virtual InstallSetup setup() {
        // No program or elevator is set here, so the install runs in this test process.
        InstallSetup setup;
        setup.tree = m_tree;
        setup.layout = platform::system::tree_layout("roza-mirok");
        return setup;
    }

    // Puts a package signed for 0.2.0 into Updates, as a finished download would.
    void store(const std::string& package, std::optional<std::string> tampered = std::nullopt) {
        // The package is written to a file first because the key signs a file.
        const auto file = m_dir.path() / "package.tar.gz";
        write_file(file, package);
        updater::Update update;
        update.version = "0.2.0";
        update.current_version = "0.1.4";
        // Always signed for 0.2.0 with the release key, and over the package as given, not over
        // the tampered bytes.
        update.signature = m_release.key().sign(file, "timestamp:1\tfile:package.tar.gz\tversion:0.2.0");
        update.settings = m_release.settings();
        // Given tampered bytes, Updates holds something other than what was signed, as if the
        // package changed after the download.
        const std::string& bytes = tampered ? *tampered : package;
        auto& updates = m_app->updates();
        std::lock_guard lock(updates.downloaded_lock);
        // Stored under downloaded_lock, the lock every reader of downloaded takes as well.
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
        // Drains older lines first so that only the install's own lines are returned.
        output();
        // install_update is run on the app's main thread, where it would run for a real
        // navigation. The lines are read once run_on_main has returned.
        EXPECT_TRUE(m_app->backend().run_on_main([&] { roza_mirok::update::install_update(m_app->app()); }));
        return output();
    }

    // Lists the names in the tree's parent folder, where staging folders and lock files would
    // appear.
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

// With no download stored, an install writes no line, sends no script, changes nothing and does
// not restart.
TEST_F(UpdateInstall, NothingDownloadedDoesNothing) {
    const auto original = listing(m_tree);
    EXPECT_EQ(install(), "");
    EXPECT_EQ(listing(m_tree), original);
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
    EXPECT_TRUE(m_app->scripts("main").empty());
    EXPECT_EQ(m_app->backend().restarts(), 0);
}

TEST_F(UpdateInstall, DownloadedPackageReplacesTheTreeAndRestarts) {
    // The whole road: a check downloads the signed package from the server, the install puts it in place.
    m_release.publish("0.2.0", make_package_with_tar(m_dir.path()), "0.2.0");
    roza_mirok::update::check_for_update(m_app->app(), roza_mirok::update::CheckKind::periodic);
    ASSERT_EQ(output(), "update: 0.2.0 downloaded, waiting for a restart\n");
    // Counted now, so the single script the install sends can be picked out.
    const auto before = m_app->scripts("main").size();

    const std::string err = install();
    // restarts counts restart attempts. One attempt shows the install got as far as the restart.
    EXPECT_EQ(m_app->backend().restarts(), 1);
    // The testing platform cannot restart, so the restart's own failure is what is left to report.
    EXPECT_EQ(err, "update: could not restart: the testing platform cannot restart\n");
    // old-only.txt is gone, the new files and the link are in place, and the record is the one
    // from the package.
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
                  {"share/roza-mirok/install-record",
                   "file " + record_text("0.2.0", {"bin/roza-mirok", "share/applications/helper-link",
                                                   "share/applications/roza-mirok.desktop",
                                                   "share/roza-mirok/helper/mirok-helper",
                                                   "share/roza-mirok/install-record"})},
              }));
    EXPECT_EQ(fs::status(m_tree / "bin" / "roza-mirok").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"})
        << "the old tree and the staging are gone";
    // The install consumed the stored download.
    EXPECT_EQ(m_app->downloaded_version(), std::nullopt);
    ASSERT_EQ(m_app->scripts("main").size(), before + 1);
    // The failed restart sends failed to the page.
    EXPECT_EQ(m_app->scripts("main").back(), state_script("failed", ""));
}

// Each case stores a signed package and installs it. The old tree, the folder beside it and the
// paths the bad entries aim at must all stay untouched, and each failure sends exactly one failed
// script.
TEST_F(UpdateInstall, RefusedPackagesLeaveTheOldTreeAsItWas) {
    using K = TarEntry::Kind;
    struct Case {
        const char* name;
        std::string package;
        std::string error;
        bool tamper = false;
    };
    // Only the first case sets tamper. The others are signed as they are, so each is refused by
    // the install's own checks of the archive rather than by the signature.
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
        {"no record of its entries", make_raw_package(good_entries()),
         "the package holds no record of its entries (roza-mirok/share/roza-mirok/install-record)"},
        {"an entry its record does not list",
         [] {
             // The record is made before the extra entry is added, so it does not list
             // lib/unlisted; the message names the folder lib that holds it.
             auto entries = good_entries();
             entries.push_back(record_of(entries));
             entries.push_back({"roza-mirok/lib/unlisted", K::file, "x"});
             return make_raw_package(entries);
         }(),
         "the package entry roza-mirok/lib is not in its record of installed entries"},
        {"a record of another version",
         [] {
             // A record that names 0.1.9 inside a package stored as 0.2.0.
             auto entries = good_entries();
             entries.push_back(record_of(entries, "0.1.9"));
             return make_raw_package(entries);
         }(),
         "the package's record names version 0.1.9, but the package is offered as version 0.2.0"},
        {"not an archive", "plain bytes, signed all the same", ""},
    };
    const auto original = listing(m_tree);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tamper) {
            // Flipping one bit in the middle byte changes the package after it was signed, so
            // verification must fail.
            std::string tampered = c.package;
            tampered[tampered.size() / 2] ^= 0x20;
            store(c.package, tampered);
        } else {
            store(c.package);
        }
        const auto scripts_before = m_app->scripts("main").size();
        const std::string err = install();
        // An empty error, used for the plain bytes, checks only the start of the not-an-archive
        // message.
        if (c.error.empty())
            EXPECT_TRUE(err.starts_with("update: could not install: the package is not a")) << err;
        else
            EXPECT_EQ(err, "update: could not install: " + c.error + "\n");
        EXPECT_EQ(listing(m_tree), original);
        EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
        // Neither the climbing entry's target nor the absolute entry's path may exist: nothing was
        // written outside the staging.
        EXPECT_FALSE(fs::exists(m_dir.path() / "escaped"));
        EXPECT_FALSE(fs::exists("/tmp/roza-mirok-absolute"));
        EXPECT_EQ(m_app->backend().restarts(), 0);
        EXPECT_EQ(m_app->downloaded_version(), std::nullopt)
            << "an install takes the update out whatever happens";
        auto scripts = m_app->scripts("main");
        ASSERT_EQ(scripts.size(), scripts_before + 1);
        EXPECT_EQ(scripts.back(), state_script("failed", ""));
    }
    // Taken out by the failed install, nothing is left for a second request.
    EXPECT_EQ(install(), "");
}

TEST_F(UpdateInstall, OnlyATreeOfTheApplicationsOwnIsReplaced) {
    // An update replaces the whole folder: one that holds anything the install did not place there, or
    // that existed before the install, is a shared prefix such as /usr/local, ~/.local or /opt itself.
    const fs::path tree = fs::canonical(m_tree);
    const std::string advice = "install the application into a new folder of its own, such as /opt/marrowkin";
    // Builds the expected refusal, which names the topmost path the record does not account for.
    // For example, lib/x yields lib, share/other/x yields share/other, while bin/other is named
    // itself because bin holds recorded entries.
    auto foreign = [&](const std::string& path) {
        return tree.string() + " holds " + (tree / path).string() +
               ", which the application did not install, and an update replaces the whole folder; " + advice;
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"lib/x", [&] { write_file(m_tree / "lib" / "x", "another program's"); }, foreign("lib")},
        {"etc/x", [&] { write_file(m_tree / "etc" / "x", "another program's"); }, foreign("etc")},
        {"sbin/x", [&] { write_file(m_tree / "sbin" / "x", "another program's"); }, foreign("sbin")},
        {"share/other/x", [&] { write_file(m_tree / "share" / "other" / "x", "another program's"); },
         foreign("share/other")},
        {"bin/other", [&] { write_file(m_tree / "bin" / "other", "another program's"); },
         foreign("bin/other")},
        {"a file beside the application's own in its resource folder",
         [&] { write_file(m_tree / "share" / "roza-mirok" / "notes.txt", "the user's"); },
         foreign("share/roza-mirok/notes.txt")},
        {"an empty folder", [&] { fs::create_directories(m_tree / "include"); }, foreign("include")},
        {"a link where the record has a folder",
         [&] {
             // The helper folder is moved out and a link to it put in its place. The record
             // reaches mirok-helper through a folder there, so the link is foreign.
             fs::rename(m_tree / "share" / "roza-mirok" / "helper", m_dir.path() / "helper");
             fs::create_directory_symlink(m_dir.path() / "helper",
                                          m_tree / "share" / "roza-mirok" / "helper");
         },
         foreign("share/roza-mirok/helper")},
        {"a folder that existed before the install",
         [&] {
             // The record is rewritten with folder "shared", as for a prefix that existed before
             // the application was installed into it.
             write_file(m_tree / record_path,
                        record_text("0.1.4",
                                    {"bin/roza-mirok", "share/roza-mirok/helper/mirok-helper",
                                     "share/roza-mirok/install-record", "share/roza-mirok/old-only.txt"},
                                    "shared"));
         },
         tree.string() +
             " existed before the application was installed into it, so an update, which replaces the whole "
             "folder, does not touch it; " +
             advice},
        {"no record", [&] { fs::remove(m_tree / record_path); },
         tree.string() +
             " holds no record of what the application installed (share/roza-mirok/install-record), so an "
             "update cannot tell its files from others; " +
             advice},
        {"a record that does not read", [&] { write_file(m_tree / record_path, "entry ../../etc\n"); },
         (tree / record_path).string() +
             " is not a record of installed entries: line 1 names no plain relative path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case, removed at the end of the loop, so no change carries over to
        // the next case.
        m_tree = make_installed_tree(m_dir.path() / "opt");
        c.prepare();
        const auto original = listing(m_tree);
        store(make_package(good_entries()));
        EXPECT_EQ(install(), "update: could not install: " + c.error + "\n");
        EXPECT_EQ(listing(m_tree), original);
        EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
        EXPECT_EQ(m_app->scripts("main").back(), state_script("failed", ""));
        EXPECT_EQ(m_app->backend().restarts(), 0);
        // The tree and the moved helper are removed so that the next make_installed_tree starts
        // from nothing.
        fs::remove_all(m_tree);
        fs::remove_all(m_dir.path() / "helper");
    }
}

TEST_F(UpdateInstall, ATreeOrFolderOthersCanWriteIsNotReplaced) {
    // Sticky or not: whatever others put beside the tree, an install would remove as its own leftovers.
    const fs::path tree = fs::canonical(m_tree);
    const fs::path parent = tree.parent_path();
    struct Case {
        const char* name;
        fs::path path;
        fs::perms mode;
    };
    const std::vector<Case> cases = {
        {"a sticky folder everyone may write, like /tmp", parent, fs::perms(01777)},
        {"a folder everyone may write", parent, fs::perms(0777)},
        {"a folder its group may write", parent, fs::perms(0775)},
        {"a tree its group may write", tree, fs::perms(0775)},
    };
    const auto original = listing(m_tree);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loosens one folder per case. 0755 is put back after the install, so the next case starts
        // from a tree that passes the check.
        fs::permissions(c.path, c.mode);
        store(make_package(good_entries()));
        EXPECT_EQ(install(), "update: could not install: the installed application's folder is not safe to "
                             "change: " +
                                 c.path.string() + " can be changed by other users" + unsafe_advice(tree) +
                                 "\n");
        fs::permissions(c.path, fs::perms(0755));
        EXPECT_EQ(listing(m_tree), original);
        EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
        EXPECT_EQ(m_app->backend().restarts(), 0);
    }
}

class UpdateInstallOutsideATree : public UpdateInstall {
  protected:
    // The tree as the program's main finds it: the tests' own executable lies in the build tree, not
    // in a bin/ folder, so the platform finds no installed tree.
    InstallSetup setup() override {
        // Unlike the base fixture, no tree path is given. The setup carries the platform's own
        // error for the test executable.
        InstallSetup setup;
        setup.layout = platform::system::tree_layout("roza-mirok");
        auto exe = platform::system::executable();
        EXPECT_TRUE(exe);
        auto tree = platform::system::installed_tree(*exe);
        // The test executable does not lie in an installed tree, so installed_tree must fail here,
        // and its message becomes the tree's error.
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
    // The program's path is not pinned, only the start and end of the message.
    EXPECT_TRUE(err.starts_with("update: could not install: the running program ") &&
                err.ends_with(" is not in an installed application tree\n"))
        << err;
    EXPECT_EQ(m_app->scripts("main"), std::vector{state_script("failed", "")});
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
    // Targets resolve from the link's own folder. Tracing: back, in share/roza-mirok, uses
    // ../../../ and climbs above the application folder before coming back in, so it is refused
    // although it ends at the shell. b's ../../bin/shell reaches the top and stays inside, so a,
    // which names b, is accepted. s2's s1/../.. goes through the link s1 and is refused.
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
        // package_with adds the well-formed entries and a record that lists the case's entries.
        const std::string package = package_with(c.extra);
        const fs::path destination = dir.path() / "new";
        // unpack_package checks the archive and writes it to destination. The version passed is
        // the one the package's record must name.
        auto unpacked = roza_mirok::update::unpack_package(
            {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()}, destination,
            platform::system::tree_layout("roza-mirok"), "0.2.0");
        if (!c.error.empty()) {
            ASSERT_FALSE(unpacked);
            EXPECT_EQ(unpacked.error(), c.error);
            // A refused package leaves no destination folder behind.
            EXPECT_FALSE(fs::exists(destination));
            continue;
        }
        ASSERT_TRUE(unpacked) << unpacked.error();
        for (const auto& e : c.extra) {
            // Drops the top folder's name, so an entry's path becomes its place under destination.
            const fs::path link = destination / fs::path(e.path).lexically_relative("roza-mirok");
            EXPECT_EQ(fs::read_symlink(link).string(), e.content) << e.path;
            // weakly_canonical follows the link through every folder and link, and the result must
            // still start with destination.
            EXPECT_TRUE(fs::weakly_canonical(link).string().starts_with(destination.string())) << e.path;
        }
    }
}

TEST(ReleaseCheck, RefusesEntriesThatGroupOrOthersCouldWrite) {
    // What the release verifier asks of a package before it is published, beyond what an install asks.
    using K = TarEntry::Kind;
    struct Case {
        const char* name;
        std::vector<TarEntry> extra;
        std::string error; // empty: accepted
    };
    // Modes 0644 and 0755 pass. Any group or other write bit, as in 0666, 0775 or 0777, is
    // refused. A link is not judged by its own mode.
    const std::vector<Case> cases = {
        {"modes packed under umask 022", {{"roza-mirok/share/roza-mirok/data", K::file, "x", 0644}}},
        {"a link, whose own mode means nothing",
         {{"roza-mirok/share/roza-mirok/l", K::symlink, "data"},
          {"roza-mirok/share/roza-mirok/data", K::file, "x", 0644}}},
        {"a file everyone may write",
         {{"roza-mirok/share/roza-mirok/data", K::file, "x", 0666}},
         "the package entry roza-mirok/share/roza-mirok/data can be written by its group or by other users"},
        {"a folder its group may write",
         {{"roza-mirok/lib/", K::folder, "", 0775}, {"roza-mirok/lib/x", K::file, "x", 0644}},
         "the package entry roza-mirok/lib can be written by its group or by other users"},
        {"the top folder packed under umask 000",
         {{"roza-mirok/", K::folder, "", 0777}},
         "the package entry roza-mirok can be written by its group or by other users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = c.extra;
        // The shell and the resource folder are appended after the case's entries with modes that
        // pass, so only the case's entries can be refused.
        entries.insert(entries.end(), {{"roza-mirok/bin/roza-mirok", K::file, "shell", 0755},
                                       {"roza-mirok/share/roza-mirok/", K::folder, "", 0755}});
        const std::string package = make_package(entries);
        auto checked = roza_mirok::update::check_release(
            {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()},
            platform::system::tree_layout("roza-mirok"), "0.2.0");
        if (c.error.empty())
            EXPECT_TRUE(checked) << checked.error();
        else
            EXPECT_EQ(checked ? std::string("accepted") : checked.error(), c.error);
    }
}

// A package whose modes no install may keep: set-id and sticky bits, and write permission for group
// and others (what packing under umask 000 makes), with the modes the installed tree must have.
std::string package_of_unsafe_modes() {
    using K = TarEntry::Kind;
    // Each entry carries a bit an install has to drop: set-user on the shell, set-group and sticky
    // on folders, and group or other write on files and folders.
    return make_package({{"roza-mirok/", K::folder, "", 0777},
                         {"roza-mirok/bin/", K::folder, "", 02775},
                         {"roza-mirok/bin/roza-mirok", K::file, "new shell", 04777},
                         {"roza-mirok/share/", K::folder, "", 01777},
                         {"roza-mirok/share/roza-mirok/", K::folder, "", 06770},
                         {"roza-mirok/share/roza-mirok/tool", K::file, "tool", 06711},
                         {"roza-mirok/share/roza-mirok/data", K::file, "data", 0666},
                         {"roza-mirok/share/roza-mirok/open/", K::folder, "", 0777},
                         {"roza-mirok/share/roza-mirok/open/file", K::file, "x", 0664}});
}
// Each expected mode is the packed one with its set-id, sticky and group or other write bits
// removed, that is mode & 0755. For example, 06770 becomes 0750, 06711 becomes 0711, 0666 becomes
// 0644 and 0777 becomes 0755.
const std::map<std::string, unsigned> safe_modes = {
    {"", 0755},
    {"bin", 0755},
    {"bin/roza-mirok", 0755},
    {"share", 0755},
    {"share/roza-mirok", 0750},
    {"share/roza-mirok/data", 0644},
    {"share/roza-mirok/install-record", 0644},
    {"share/roza-mirok/open", 0755},
    {"share/roza-mirok/open/file", 0644},
    {"share/roza-mirok/tool", 0711},
};
// modes() lists paths relative to the tree and leaves out the tree itself, so the root's mode is
// added under the empty key.
std::map<std::string, unsigned> modes_with_root(const fs::path& tree) {
    auto out = modes(tree);
    out[""] = static_cast<unsigned>(fs::status(tree).permissions());
    return out;
}

TEST_F(UpdateInstall, NoSetIdStickyOrOthersWriteBitIsEverInstalled) {
    store(package_of_unsafe_modes());
    // The install gets through to the failed restart, so the modes below are those of the tree
    // that was put in place.
    EXPECT_EQ(install(), "update: could not restart: the testing platform cannot restart\n");
    EXPECT_EQ(modes_with_root(m_tree), safe_modes);
}

TEST_F(UpdateInstall, LeftoversOfACrashAreRemovedAndAStagingInUseIsKept) {
    // What a crash left: a staging folder with a half-unpacked tree and a link out of it, which the
    // removal must not follow.
    const fs::path outside = m_dir.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "keep", "not the update's");
    // A staging name beside the tree with no lock on it; the install is expected to remove it as a
    // crash's leftover.
    const fs::path crashed = m_tree.parent_path() / ".roza-mirok-update-crash1";
    fs::create_directories(crashed / "new" / "bin");
    write_file(crashed / "new" / "bin" / "roza-mirok", "half");
    // A link inside the leftover to a folder outside it. Removing the leftover has to delete the
    // link, not outside/keep.
    fs::create_directory_symlink(outside, crashed / "new" / "out");
    // Another install's staging, locked while that install runs.
    const fs::path running = m_tree.parent_path() / ".roza-mirok-update-running";
    fs::create_directories(running / "new");
    // An exclusive flock on the staging folder marks it as in use, and the install must leave it
    // where it is.
    const int lock = open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    store(make_package(good_entries()));
    // The leftover and the locked staging do not stop the install: the new shell is in place.
    EXPECT_EQ(install(), "update: could not restart: the testing platform cannot restart\n");
    EXPECT_EQ(read_file(m_tree / "bin" / "roza-mirok"), "new shell");
    auto names = beside_tree();
    std::sort(names.begin(), names.end());
    // Only the locked staging and the tree remain; the crash's leftover is gone.
    EXPECT_EQ(names, (std::vector<std::string>{".roza-mirok-update-running", "roza-mirok"}));
    EXPECT_EQ(read_file(outside / "keep"), "not the update's");
    // Closing the descriptor releases the lock.
    close(lock);
}

TEST_F(UpdateInstall, AUserTreeInTheAdministratorsFolderSaysWhatToDo) {
    // A user's tree under /opt: the user cannot swap it there, and the administrator's rights are never
    // used on a program the user can change. The refusal says how to get a tree that updates.
    if (geteuid() != 0)
        GTEST_SKIP() << "a tree of another user is made as root";
    // The uid that setpriv runs the user-install program as.
    constexpr uid_t user = 65534;
    // Opens the test folder to others so that user can reach the tree.
    fs::permissions(m_dir.path(), fs::perms(0755));
    // lchown gives each link to the user without changing what it points at.
    for (const auto& e : fs::recursive_directory_iterator(m_tree))
        ASSERT_EQ(lchown(e.path().c_str(), user, user), 0);
    ASSERT_EQ(chown(m_tree.c_str(), user, user), 0);
    const auto original = listing(m_tree);
    const fs::path tree = fs::canonical(m_tree);
    int status = 0;
    // The user-install program runs as that uid and gid with no extra groups; its output and exit
    // status are captured.
    const std::string said =
        mirok_test::capture({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             MIROK_USER_INSTALL_PROGRAM, tree.string()},
                            &status);
    // Exit status 1: a refusal, with the advice as its only output.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said,
              "updates cannot replace " + tree.string() + ": it belongs to you, but " +
                  tree.parent_path().string() +
                  " does not, and a program you can change is never run with administrator rights; either "
                  "let the administrator own it (sudo chown -R root:root " +
                  tree.string() +
                  ") or install the application into a new folder of your own, such as ~/apps/marrowkin\n");
    EXPECT_EQ(listing(m_tree), original);
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
}

// A process started for a test that holds a lock on a file with the flock tool until it is let go.
class LockHolder {
  public:
    explicit LockHolder(const fs::path& file) {
        os::SpawnRequest request;
        request.program = "flock";
        // flock -c runs the shell command while it holds the lock. The command prints held, then
        // cat keeps it running until its input closes.
        request.args = {file.string(), "-c", "echo held; exec cat"};
        request.env = os::current_environment();
        request.in = os::Stdio::pipe();
        request.out = os::Stdio::pipe();
        auto child = os::spawn(request);
        if (!child)
            throw std::runtime_error("flock did not start: " + child.error().text());
        m_child = std::move(*child);
        // Held once the tool says so.
        char line[5] = {};
        std::size_t got = 0;
        while (got < sizeof line) {
            auto n = os::read_some(m_child.stdout_r.get(), std::span(line + got, sizeof line - got));
            // End of output or a failed read before those bytes arrive means flock ended without
            // taking the lock.
            if (!n || *n == 0)
                throw std::runtime_error("flock did not take the lock");
            got += *n;
        }
    }
    ~LockHolder() {
        // Closing cat's input ends it, and with it the flock tool and its lock; the wait then
        // reaps the child.
        m_child.stdin_w.reset();
        (void)os::wait(m_child);
    }

  private:
    os::Child m_child;
};

TEST_F(UpdateInstall, AnInstallThatFindsAnotherRunningFailsAtOnce) {
    // The install lock is a file beside the tree that only the tree's owner can open: held by another
    // install, the second one fails without waiting and leaves everything as it was.
    const fs::path lock = m_tree.parent_path() / ".roza-mirok-update.lock";
    const auto original = listing(m_tree);
    {
        // Holding the install's lock file itself makes the install fail at once rather than wait.
        LockHolder holder(lock);
        store(make_package(good_entries()));
        EXPECT_EQ(install(),
                  "update: could not install: another update of the application is being installed (" +
                      fs::canonical(m_tree.parent_path()).string() +
                      "/.roza-mirok-update.lock is held); try again once it has finished\n");
        EXPECT_EQ(listing(m_tree), original);
        auto names = beside_tree();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".roza-mirok-update.lock", "roza-mirok"}))
            << "only the other install's lock";
        EXPECT_EQ(m_app->scripts("main").back(), state_script("failed", ""));
    }
    // What a lock on the folder that holds the tree, which anyone who can read it may take, does not
    // hold up: the install goes on, and removes its lock file when it is done.
    LockHolder on_parent(m_tree.parent_path());
    // A fresh download, since the refused install above consumed the stored one.
    store(make_package(good_entries()));
    EXPECT_EQ(install(), "update: could not restart: the testing platform cannot restart\n");
    EXPECT_EQ(read_file(m_tree / "bin" / "roza-mirok"), "new shell");
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
}

TEST_F(UpdateInstall, AReleaseNoNewerThanTheTreeInPlaceIsNotInstalled) {
    // The tree in place counts, not the version this program was started as: another install may have
    // put a newer one there meanwhile.
    write_record(m_tree, "0.2.0");
    const auto original = listing(m_tree);
    store(make_package(good_entries()));
    EXPECT_EQ(install(),
              "update: could not install: the update 0.2.0 is not newer than the installed 0.2.0\n");
    EXPECT_EQ(listing(m_tree), original);
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
}

// Holds this process's file-size limit at `bytes` while it lives; a write past it fails with EFBIG
// instead of ending the process.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The current limits are kept so the destructor can restore them.
        getrlimit(RLIMIT_FSIZE, &m_old);
        // The old SIGXFSZ handler is saved so the destructor can put it back.
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        // Only the soft limit changes. The hard limit stays, so setrlimit in the destructor may
        // raise the soft limit again.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit is restored before the handler, so no write past the old limit can raise the
        // signal once its default handler is back.
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_handler);
    }

  private:
    rlimit m_old{};
    void (*m_handler)(int) = SIG_DFL;
};

// Packages whose last file is larger than the limit the write-failure tests set, as the only file or
// at the bottom of a tree deeper than the open-file limit they set.
constexpr rlim_t small_file_limit = 64 * 1024;
// 100 nested folders, more than the open-file limit of 32 that the privileged tests set.
constexpr int deep_levels = 100;
std::string deep_path() {
    // Builds the resource folder's path followed by 100 "/d" components.
    std::string path = "roza-mirok/share/roza-mirok";
    for (int i = 0; i < deep_levels; ++i)
        path += "/d";
    return path;
}
std::vector<std::pair<const char*, std::string>> packages_too_large_to_write() {
    using K = TarEntry::Kind;
    // 4 × 64 KiB = 256 KiB of one letter, four times the file-size limit.
    const std::string big(4 * small_file_limit, 'x');
    auto with = [&](std::vector<TarEntry> extra) {
        auto entries = good_entries();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return make_package(entries);
    };
    return {
        {"one large file", with({{"roza-mirok/share/roza-mirok/big", K::file, big}})},
        {"a large file deep down", with({{"roza-mirok/share/roza-mirok/small", K::file, "fits"},
                                         {deep_path() + "/big", K::file, big}})},
    };
}

TEST_F(UpdateInstall, AFailedWriteFailsTheInstallAndLeavesTheOldTree) {
    const auto original = listing(m_tree);
    // The staging's path up to its varying suffix, which the message must start with after "could
    // not write ".
    const std::string staging = fs::canonical(m_tree.parent_path()).string() + "/.roza-mirok-update-";
    for (const auto& [name, package] : packages_too_large_to_write()) {
        SCOPED_TRACE(name);
        store(package);
        const auto scripts_before = m_app->scripts("main").size();
        std::string err;
        {
            // The limit lasts only for the install, so nothing the test does afterwards is
            // limited.
            FileSizeLimit limit(small_file_limit);
            err = install();
        }
        EXPECT_TRUE(
            err.starts_with("update: could not install: could not unpack the package: could not write " +
                            staging) &&
            err.ends_with("/big: File too large (os error 27)\n"))
            << err;
        EXPECT_EQ(listing(m_tree), original);
        // Besides leaving the old tree, the failed install removes its staging folder and its lock
        // file.
        EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"}) << "no staging folder, no lock";
        ASSERT_EQ(m_app->scripts("main").size(), scripts_before + 1);
        EXPECT_EQ(m_app->scripts("main").back(), state_script("failed", ""));
        EXPECT_EQ(m_app->backend().restarts(), 0);
    }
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
        // A folder for the user's own space (home, Downloads and a temporary folder) that the
        // elevator script tampers with while it runs.
        m_user = m_dir.path() / "user";
        fs::create_directories(m_user / "home" / "Downloads");
        fs::create_directories(m_user / "tmp");
        write_file(m_user / "home" / "Downloads" / "notes.txt", "the user's own");
        // The user's temporary folder, where a step that trusted the user's files would stage them.
        m_tmpdir.emplace("TMPDIR", (m_user / "tmp").string());
        // TMPDIR is set before the base SetUp starts the app, as ScopedEnv asks.
        UpdateInstall::SetUp();
        // The tree's shell becomes the install-mode program built for tests, which reads its key
        // from the file written next.
        fs::copy_file(MIROK_INSTALL_MODE_PROGRAM, m_tree / "bin" / "roza-mirok",
                      fs::copy_options::overwrite_existing);
        write_file(m_tree / "share" / "roza-mirok" / "test-update-key", m_release.key().pubkey_text());
        // The record is rewritten so it lists the new key file; otherwise the tree would hold a
        // file the application did not install, and the install would refuse it.
        write_record(m_tree, "0.1.4");
        // By default the elevator script runs its arguments rather than refusing.
        write_stand_in(0);
    }
    // Restores TMPDIR after each test.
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

    // The stand-in exits with `refuse` instead of running its arguments when that is not 0; it runs
    // them under `limits` (options of prlimit) when given.
    void write_stand_in(int refuse, const std::string& limits = "") {
        const std::string user = m_user.string();
        // The script writes its arguments to a file. It tampers once with every file and folder
        // under the user's folder: it appends to files and gives them set-id modes, and plants
        // set-id files and links to / in folders. It then keeps tampering in the background while
        // it runs the arguments with an environment holding only PATH. The stop file ends the
        // background loop, and wait reaps it before the arguments' exit status is passed on.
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
            "env -i PATH=/usr/bin:/bin " +
            (limits.empty() ? std::string() : "prlimit " + limits + " ") +
            "\"$@\"\n"
            "status=$?\n"
            ": > \"$stop\"\n"
            "wait\n"
            "exit $status\n";
        // Made executable because the install runs it as a program.
        write_file(m_dir.path() / "pkexec", script);
        fs::permissions(m_dir.path() / "pkexec", fs::perms(0755));
    }

    std::string package_bytes(const std::vector<TarEntry>& entries) { return make_package(entries); }

    fs::path m_user;
    std::optional<mirok_test::ScopedEnv> m_tmpdir;
};

TEST_F(PrivilegedInstall, WhatIsInstalledIsExactlyTheSignedPackage) {
    using K = TarEntry::Kind;
    // The set-user bit on the shell and set-group bit on the resource folder must not survive. The
    // expected record is the one make_package adds for these entries.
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
                  {"share/roza-mirok/install-record", "file " + record_of(entries).content},
              }));
    // No entry of the installed tree keeps a set-user, set-group or sticky bit.
    for (const auto& [path, mode] : modes(m_tree))
        EXPECT_EQ(mode & 07000, 0u) << path;
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
    EXPECT_TRUE(fs::exists(m_user / "tmp" / "planted")) << "the stand-in did tamper";
    // The install reached its restart.
    EXPECT_EQ(m_app->backend().restarts(), 1);
}

TEST_F(PrivilegedInstall, RightsNotGrantedLeaveTheOldTree) {
    // The elevator script exits with each status before it runs anything, and both count as rights
    // not granted.
    for (int refusal : {126, 127}) {
        SCOPED_TRACE(refusal);
        write_stand_in(refusal);
        const auto original = listing(m_tree);
        store(make_package(good_entries()));
        EXPECT_EQ(install(), "update: could not install: administrator rights to replace " +
                                 fs::canonical(m_tree).string() + " were not granted\n");
        EXPECT_EQ(listing(m_tree), original);
        EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
        EXPECT_EQ(m_app->scripts("main").back(), state_script("failed", ""));
        EXPECT_EQ(m_app->backend().restarts(), 0);
    }
}

TEST_F(PrivilegedInstall, ARefusalOfThePrivilegedStepReachesTheLogAndLeavesTheOldTree) {
    // Signed, so the unprivileged program passes it on; the install mode refuses its link chain.
    using K = TarEntry::Kind;
    const auto original = listing(m_tree);
    // The link chain PackageLinks refuses: s1 names its own folder, and s2 climbs through s1.
    store(package_with({{"roza-mirok/share/roza-mirok/s1", K::symlink, "."},
                        {"roza-mirok/share/roza-mirok/s2", K::symlink, "s1/../.."}}));
    EXPECT_EQ(install(),
              "update: could not install: replacing " + fs::canonical(m_tree).string() +
                  " with administrator rights failed: the package entry "
                  "roza-mirok/share/roza-mirok/s2 is a link that points outside the application\n");
    EXPECT_EQ(listing(m_tree), original);
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
    EXPECT_EQ(m_app->scripts("main").back(), state_script("failed", ""));
    EXPECT_EQ(m_app->backend().restarts(), 0);
}

TEST_F(PrivilegedInstall, AProgramOthersCanChangeIsNeverRunWithAdministratorRights) {
    const fs::path program = m_tree / "bin" / "roza-mirok";
    // Group write on the installed program is enough for the refusal.
    fs::permissions(program, fs::perms(0775));
    const auto original = listing(m_tree);
    store(make_package(good_entries()));
    EXPECT_EQ(install(), "update: could not install: the installed program cannot be run with administrator "
                         "rights: " +
                             program.string() + " can be changed by other users\n");
    // The arguments file is written only when the elevator script runs, so its absence shows the
    // elevator was never started.
    EXPECT_FALSE(fs::exists(m_dir.path() / "arguments")) << "no prompt was shown";
    EXPECT_EQ(listing(m_tree), original);
    EXPECT_EQ(m_app->backend().restarts(), 0);
}

TEST_F(PrivilegedInstall, NoSetIdStickyOrOthersWriteBitIsEverInstalled) {
    store(package_of_unsafe_modes());
    // The same mode rule holds when the privileged step unpacks the package.
    EXPECT_EQ(install(), "update: could not restart: the testing platform cannot restart\n");
    EXPECT_EQ(modes_with_root(m_tree), safe_modes);
}

TEST_F(PrivilegedInstall, AFailedWriteFailsTheInstallAndLeavesTheOldTree) {
    // The install mode under a file-size limit and an open-file limit smaller than the deep tree: the
    // failed write fails the step, and its staging folder goes all the same.
    write_stand_in(0, "--fsize=" + std::to_string(small_file_limit) + " --nofile=32");
    const fs::path tree = fs::canonical(m_tree);
    const auto original = listing(m_tree);
    for (const auto& [name, package] : packages_too_large_to_write()) {
        SCOPED_TRACE(name);
        store(package);
        const std::string err = install();
        EXPECT_TRUE(err.starts_with("update: could not install: replacing " + tree.string() +
                                    " with administrator rights failed: could not unpack the package: could "
                                    "not write " +
                                    tree.parent_path().string() + "/.roza-mirok-update-") &&
                    err.ends_with("/big: File too large (os error 27)\n"))
            << err;
        EXPECT_EQ(listing(m_tree), original);
        EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
        EXPECT_EQ(m_app->scripts("main").back(), state_script("failed", ""));
        EXPECT_EQ(m_app->backend().restarts(), 0);
    }
}

TEST_F(PrivilegedInstall, AFullFileSystemFailsTheInstallAndLeavesTheOldTree) {
    // The fault as it was met: writes that fail with "no space left" half-way through the package, on a
    // small file system of the test's own, mounted where the system lets the test mount one.
    using K = TarEntry::Kind;
    auto entries = good_entries();
    // A 512 KiB file that the script's small file system cannot hold, so the write fails part way
    // through the package.
    entries.push_back({"roza-mirok/share/roza-mirok/big", K::file, std::string(512 * 1024, 'x')});
    const std::string package = make_package(entries);
    const auto file = m_dir.path() / "full.tar.gz";
    write_file(file, package);
    const std::string signature = m_release.key().sign(file, "timestamp:1\tfile:full.tar.gz\tversion:0.2.0");
    const auto request = m_dir.path() / "request";
    // The request file holds the bytes the privileged step reads on its input.
    write_file(
        request,
        roza_mirok::update::encode_install_request(
            {"0.2.0", signature, {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()}}));
    fs::create_directories(m_dir.path() / "full");
    int status = 0;
    // The script gets a folder to mount on, the tree, the request file and a size, and it prints
    // the tree before, the step's result and the tree after.
    const std::string said = mirok_test::capture({MIROK_FULL_DISK_SCRIPT, (m_dir.path() / "full").string(),
                                                  m_tree.string(), request.string(), "65536"},
                                                 &status);
    // Status 77 is the script's way of saying no file system could be mounted here.
    if (status == 77)
        GTEST_SKIP() << "no file system can be mounted here";
    ASSERT_EQ(status, 0) << said;
    // The output's three parts are separated by "---" lines: the tree before, the step's status
    // and errors, and the tree after.
    const auto first = said.find("---\n");
    // + 4 skips the four bytes of the "---\n" separator.
    const auto second = said.find("---\n", first + 4);
    ASSERT_NE(second, std::string::npos) << said;
    const std::string before = said.substr(0, first);
    const std::string step = said.substr(first + 4, second - first - 4);
    const std::string after = said.substr(second + 4);
    EXPECT_TRUE(step.starts_with("status 1\ncould not unpack the package: could not write ") &&
                step.ends_with("/big: No space left on device (os error 28)\n"))
        << step;
    EXPECT_EQ(after, before) << "the old tree, and nothing beside it";
}

TEST_F(PrivilegedInstall, ATreeDeeperThanTheOpenFileLimitIsWrittenAndRemoved) {
    // A crash left a staging folder deeper than the install mode may open descriptors, and the package
    // is as deep: the leftover goes, the package is installed, and the old tree goes too.
    write_stand_in(0, "--nofile=32");
    // A leftover staging folder 100 folders deep, holding one file at the bottom.
    fs::path leftover = m_tree.parent_path() / ".roza-mirok-update-crash1" / "new";
    for (int i = 0; i < deep_levels; ++i)
        leftover /= "d";
    write_file(leftover / "half", "half");
    using K = TarEntry::Kind;
    auto entries = good_entries();
    // The package carries a file at the same depth, so writing it needs more than 32 folders along
    // the path.
    entries.push_back({deep_path() + "/file", K::file, "deep"});
    store(make_package(entries));
    EXPECT_EQ(install(), "update: could not restart: the testing platform cannot restart\n");
    EXPECT_EQ(read_file(m_tree / fs::path(deep_path()).lexically_relative("roza-mirok") / "file"), "deep");
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
}

TEST_F(PrivilegedInstall, TwoInstallsAtOnceNeverPutAnOlderReleaseOverANewerOne) {
    // Both started from the same installed program, as two users' prompts would start them, and both
    // waiting for their request; whichever finishes second meets the tree the first put in place.
    auto bytes = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    using K = TarEntry::Kind;
    auto request = [&](const std::string& version) {
        // Each package's shell holds its own version, so the tree shows which release ended up in
        // place.
        const std::string package = make_package({{"roza-mirok/", K::folder},
                                                  {"roza-mirok/bin/roza-mirok", K::file, "shell " + version},
                                                  {"roza-mirok/share/roza-mirok/", K::folder}},
                                                 version);
        const auto file = m_dir.path() / ("package-" + version + ".tar.gz");
        write_file(file, package);
        const std::string signature =
            m_release.key().sign(file, "timestamp:1\tfile:package.tar.gz\tversion:" + version);
        return roza_mirok::update::encode_install_request({version, signature, bytes(package)});
    };
    const std::string older = request("0.2.0");
    const std::string newer = request("0.2.1");
    // Starts the install-mode program straight from the tree with no elevator; this test runs as
    // root.
    auto start = [&] {
        os::SpawnRequest spawn;
        spawn.program = (m_tree / "bin" / "roza-mirok").string();
        spawn.args = {"--install-update"};
        spawn.env = os::current_environment();
        spawn.in = os::Stdio::pipe();
        spawn.err = os::Stdio::pipe();
        auto child = os::spawn(spawn);
        EXPECT_TRUE(child);
        return std::move(*child);
    };
    struct Run {
        os::Child child;
        const std::string* request;
    };
    // Writes the request and closes the input, which lets that install go on. Errors are read
    // before the wait, so the child is not left blocked writing to a full pipe.
    auto finish = [](Run& run) {
        EXPECT_TRUE(os::write_all(run.child.stdin_w.get(), *run.request));
        run.child.stdin_w.reset();
        auto errors = platform::system::read_all(run.child.stderr_r.get(), 64 * 1024);
        auto status = os::wait(run.child);
        EXPECT_TRUE(status);
        // The exit code, or -1 when the process did not exit normally, paired with its standard
        // error.
        return std::make_pair(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, errors ? *errors : "");
    };
    const std::string original_program = read_file(m_tree / "bin" / "roza-mirok");
    for (bool newer_first : {true, false}) {
        SCOPED_TRACE(newer_first ? "the newer one finishes first" : "the older one finishes first");
        // A fresh 0.1.4 tree for each order, with the install-mode program, its key and a record
        // that lists them.
        fs::remove_all(m_tree);
        m_tree = make_installed_tree(m_dir.path() / "opt");
        write_file(m_tree / "bin" / "roza-mirok", original_program, true);
        write_file(m_tree / "share" / "roza-mirok" / "test-update-key", m_release.key().pubkey_text());
        write_record(m_tree, "0.1.4");
        // Both are started before either gets its request, so both began from the same 0.1.4 tree.
        Run old_run{start(), &older};
        Run new_run{start(), &newer};
        Run& first = newer_first ? new_run : old_run;
        Run& second = newer_first ? old_run : new_run;
        // The first to finish succeeds with no output.
        EXPECT_EQ(finish(first), std::make_pair(0, std::string()));
        const auto after_first = finish(second);
        // If 0.2.1 finished first, 0.2.0 is refused against the version of the tree now in place.
        // If 0.2.0 finished first, 0.2.1 replaces it.
        if (newer_first)
            EXPECT_EQ(
                after_first,
                std::make_pair(1, std::string("the update 0.2.0 is not newer than the installed 0.2.1\n")));
        else
            EXPECT_EQ(after_first, std::make_pair(0, std::string()));
        // Whatever the order, 0.2.1 is what ends in place.
        EXPECT_EQ(read_file(m_tree / "bin" / "roza-mirok"), "shell 0.2.1");
        EXPECT_TRUE(read_file(m_tree / record_path).starts_with("version 0.2.1\n"));
        EXPECT_EQ(beside_tree(), std::vector<std::string>{"roza-mirok"});
    }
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
    // The same one-bit change in the middle byte as in the refusal test.
    tampered[tampered.size() / 2] ^= 0x20;
    const std::string good_signature = signed_by(m_release.key(), package, "0.2.0");
    // A signed package with a pipe, which the install mode's archive checks must still refuse.
    const std::string fifo_package = make_package({{"roza-mirok/", TarEntry::Kind::folder},
                                                   {"roza-mirok/bin/roza-mirok", TarEntry::Kind::file, "x"},
                                                   {"roza-mirok/share/roza-mirok/", TarEntry::Kind::folder},
                                                   {"roza-mirok/share/fifo", TarEntry::Kind::fifo}});
    // A second key that the install mode's tree does not hold.
    MinisignKey other_key;
    struct Case {
        const char* name;
        std::string request;
        std::string error;
        std::function<void()> prepare = [] {};
        std::function<void()> undo = [] {};
    };
    const fs::path tree = fs::canonical(m_tree);
    const fs::path parent = tree.parent_path();
    // LD_PRELOAD is set only for the last case: its prepare sets it and its undo clears it.
    std::optional<mirok_test::ScopedEnv> no_exchange;
    // Framing, signature, key and version failures, versions not newer than the running 0.1.4, a
    // bad entry, unsafe or foreign trees and a file system that cannot exchange folders: each must
    // exit 1 with exactly its message and change nothing.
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
             " can be changed by other users" + unsafe_advice(tree),
         [&] { fs::permissions(parent, fs::perms(0777)); },
         [&] { fs::permissions(parent, fs::perms(0755)); }},
        {"a sticky parent folder others can write, like /tmp",
         encode_install_request({"0.2.0", good_signature, bytes(package)}),
         "the installed application's folder is not safe to change: " + parent.string() +
             " can be changed by other users" + unsafe_advice(tree),
         [&] { fs::permissions(parent, fs::perms(01777)); },
         [&] { fs::permissions(parent, fs::perms(0755)); }},
        {"a tree that belongs to a user, in the administrator's folder",
         encode_install_request({"0.2.0", good_signature, bytes(package)}),
         "the installed application's folder is not safe to change: " + tree.string() +
             " belongs to another user" + unsafe_advice(tree),
         [&] { EXPECT_EQ(chown(tree.c_str(), 65534, 65534), 0); },
         [&] { EXPECT_EQ(chown(tree.c_str(), 0, 0), 0); }},
        {"a tree that holds another program's file",
         encode_install_request({"0.2.0", good_signature, bytes(package)}),
         tree.string() + " holds " + (tree / "lib").string() +
             ", which the application did not install, and an update replaces the whole folder; install the "
             "application into a new folder of its own, such as /opt/marrowkin",
         [&] { write_file(m_tree / "lib" / "x", "another program's"); },
         [&] { fs::remove_all(m_tree / "lib"); }},
        {"a file system that cannot exchange two folders in one step",
         encode_install_request({"0.2.0", good_signature, bytes(package)}),
         "the file system of " + parent.string() +
             " cannot exchange two folders in one step, so a crash during an update could leave no "
             "application there; install it on a local file system such as ext4, btrfs or xfs",
         [&] { no_exchange.emplace("LD_PRELOAD", MIROK_NO_EXCHANGE_LIBRARY); }, [&] { no_exchange.reset(); }},
    };
    const auto original = listing(m_tree);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // With env as the elevator, the program is started with this process's rights, which are
        // root's, and gets the request on its input.
        auto run = platform::system::run_elevated("env", m_tree / "bin" / "roza-mirok", {"--install-update"},
                                                  c.request);
        // Undone before any assertion can leave the loop, so a failing case does not leave a
        // loosened folder, a changed owner or LD_PRELOAD for the next one.
        c.undo();
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->status, 1);
        // Each message ends with a line feed on standard error.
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
