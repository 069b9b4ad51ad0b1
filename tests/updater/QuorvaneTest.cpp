#include "updater/Quorvane.h"

#include "platform/corefoundation/CoreFoundationTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A resources folder of its own per test, with a log the stand-in writes to.
class QuorvaneRunner : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("quorvane_test_" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        log = root / "calls.log";
        setenv("QUORVANE_LOG", log.c_str(), 1);
        cwdBefore = fs::current_path();
    }
    void TearDown() override
    {
        CoreFoundationTest::setResourcesPathForTest("");
        unsetenv("QUORVANE_LOG");
        EXPECT_EQ(fs::current_path(), cwdBefore); // the runner leaves ours alone
        fs::remove_all(root);
    }

    fs::path makeFolder(const std::string& name, bool withProgram)
    {
        const fs::path folder = root / name;
        fs::create_directories(folder);
        if (withProgram)
            fs::copy_file(QUORVANE_STANDIN_PATH, folder / "Quorvane");
        return folder;
    }

    fs::path root, log, cwdBefore;
};

TEST_F(QuorvaneRunner, RunsUnloadThenLoadInTheResourcesFolderWithoutAShell)
{
    // A shell would split this name and run the part after the semicolon.
    const fs::path folder = makeFolder("Resources dir;touch injected", true);
    CoreFoundationTest::setResourcesPathForTest(folder.string());
    {
        Quorvane runner;
        EXPECT_EQ(readFile(log), "unload " + folder.string() + "\n");
    }
    EXPECT_EQ(readFile(log), "unload " + folder.string() + "\nload " + folder.string() + "\n");
    EXPECT_FALSE(fs::exists(root / "injected"));
    EXPECT_FALSE(fs::exists(cwdBefore / "injected"));
}

TEST_F(QuorvaneRunner, NothingRunsWithoutTheProgramOrItsFolder)
{
    const struct {
        const char* name;
        std::string folder;
    } cases[] = {
        {"program absent", makeFolder("Empty", false).string()},
        {"folder absent", (root / "Nowhere").string()},
        {"path is a file", (root / "calls.log.not").string()},
    };
    std::ofstream(root / "calls.log.not") << "x";
    for (const auto& c : cases) {
        CoreFoundationTest::setResourcesPathForTest(c.folder);
        {
            Quorvane runner;
        }
        EXPECT_FALSE(fs::exists(log)) << c.name;
    }
}

TEST_F(QuorvaneRunner, AFailingProgramIsIgnored)
{
    const fs::path folder = makeFolder("Failing", false);
    {
        std::ofstream script(folder / "Quorvane");
        script << "#!/bin/sh\necho \"$#:$1\" >> \"$QUORVANE_LOG\"\nexit 3\n";
    }
    fs::permissions(folder / "Quorvane", fs::perms::owner_all);
    CoreFoundationTest::setResourcesPathForTest(folder.string());
    {
        Quorvane runner;
    }
    // One argument each time, and both ran although each failed.
    EXPECT_EQ(readFile(log), "1:unload\n1:load\n");
}

} // namespace
