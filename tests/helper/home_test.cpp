/*
 * Checks how the helper's home folder is chosen and prepared. A non-empty MIROK_HOME is returned
 * as it stands. Otherwise the new folder under the given data folder is used, and the former
 * folder beside it is moved there only when it is a folder and the new one does not exist yet.
 * prepare_home then creates the home with a work folder and an emptied helper.log, and returns the
 * log's descriptor or an error text.
 */
#include "shell/supervision/home.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

using namespace roza_mirok;
using namespace test_support;
using namespace mirok_test;
namespace fs = std::filesystem;

TEST(ResolveHome, MirokHomeIsUsedAsItIsAndNothingMoves) {
    TempFolder data;
    fs::create_directory(data.path() / "Roza Mirok");
    // A relative value containing a byte that is not valid text shows that the value is neither
    // made absolute nor checked.
    ScopedEnv home("MIROK_HOME", "relative/\xFFhome");
    auto resolved = resolve_home_in(data.path());
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->native(), "relative/\xFFhome");
    EXPECT_TRUE(fs::exists(data.path() / "Roza Mirok"));
    EXPECT_FALSE(fs::exists(data.path() / "Marrowkin"));
}

TEST(ResolveHome, EmptyMirokHomeCountsAsUnsetAndTheFormerFolderMoves) {
    TempFolder data;
    // These contents must arrive unchanged in the new folder after the move.
    write_file(data.path() / "Roza Mirok" / "folders.json", R"({"p":"/src/p"})");
    write_file(data.path() / "Roza Mirok" / "helper.log", "old run\n");
    ScopedEnv home("MIROK_HOME", "");
    auto resolved = resolve_home_in(data.path());
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, data.path() / "Marrowkin");
    EXPECT_FALSE(fs::exists(data.path() / "Roza Mirok"));
    EXPECT_EQ(read_file(*resolved / "folders.json"), R"({"p":"/src/p"})");

    // The preparation that follows empties the old log and makes "work".
    auto log = prepare_home(*resolved);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(read_file(*resolved / "helper.log"), "");
    EXPECT_TRUE(fs::is_directory(*resolved / "work"));
}

TEST(ResolveHome, NothingMovesWhenBothExistOrTheFormerIsAFile) {
    ScopedEnv home("MIROK_HOME", std::nullopt);
    {
        TempFolder data;
        write_file(data.path() / "Roza Mirok" / "old", "x");
        write_file(data.path() / "Marrowkin" / "new", "y");
        // With both folders present, the new one wins and nothing of the former is copied into it.
        EXPECT_EQ(resolve_home_in(data.path()).value(), data.path() / "Marrowkin");
        EXPECT_TRUE(fs::exists(data.path() / "Roza Mirok" / "old"));
        EXPECT_FALSE(fs::exists(data.path() / "Marrowkin" / "old"));
    }
    {
        TempFolder data;
        // A file in the former place is not moved, and resolving does not create the new folder
        // either.
        write_file(data.path() / "Roza Mirok", "a file");
        EXPECT_EQ(resolve_home_in(data.path()).value(), data.path() / "Marrowkin");
        EXPECT_TRUE(fs::is_regular_file(data.path() / "Roza Mirok"));
        EXPECT_FALSE(fs::exists(data.path() / "Marrowkin"));
    }
}

TEST(ResolveHome, NoDataFolderGivesThePlatformsText) {
    ScopedEnv home("MIROK_HOME", std::nullopt);
    // A failed data folder passes its error text through unchanged.
    auto resolved = resolve_home_in(platform::fail("unknown path"));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "unknown path");
}

TEST(PrepareHome, CreatesTheHomeFolderWithWorkAndAnEmptyLog) {
    TempFolder data;
    auto home = data.path() / "a" / "b" / "Marrowkin";
    auto log = prepare_home(home);
    ASSERT_TRUE(log) << log.error();
    EXPECT_TRUE(fs::is_directory(home / "work"));
    EXPECT_TRUE(fs::is_regular_file(home / "helper.log"));
    // The returned descriptor writes into helper.log itself.
    EXPECT_EQ(::write(log->get(), "x\n", 2), 2);
    EXPECT_EQ(read_file(home / "helper.log"), "x\n");
}

TEST(PrepareHome, APlainFileNamedWorkGivesTheExistsText) {
    TempFolder data;
    auto home = data.path() / "h\xFFome";
    write_file(home / "work", "not a folder");
    auto log = prepare_home(home);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error(), "Cannot write to " + (data.path() / "h\xEF\xBF\xBDome").string() +
                               ": File exists (os error 17)");
}

TEST(PrepareHome, AnUnwritableLogGivesTheSystemTextAlone) {
    TempFolder data;
    // Here the error carries only the system's text, unlike the work case, which puts the home
    // path in front of it.
    fs::create_directories(data.path() / "helper.log"); // a folder where the log should be
    auto log = prepare_home(data.path());
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error(), "Is a directory (os error 21)");
}
