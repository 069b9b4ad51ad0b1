#include "updater/Quorvane.h"

#include "platform/corefoundation/CoreFoundationTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A stand-in for a preloaded library's wrapper of chdir (umockdev's wrappers
// of the calls that take a path work this way): once armed, it makes the real
// call under a lock of its own, and first writes the pid of the process that
// calls it to s_wrapperCallers.
std::atomic<bool> s_wrapperArmed{false};
std::mutex s_wrapperLock;
int s_wrapperCallers = -1;

} // namespace

extern "C" int chdir(const char* path)
{
    if (s_wrapperArmed.load()) {
        const pid_t self = getpid();
        if (write(s_wrapperCallers, &self, sizeof self) != ssize_t(sizeof self))
            _exit(126);
        std::lock_guard<std::mutex> lock(s_wrapperLock);
        return static_cast<int>(syscall(SYS_chdir, path));
    }
    return static_cast<int>(syscall(SYS_chdir, path));
}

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

TEST_F(QuorvaneRunner, AProgramThatHangsIsWaitedForABoundedTimeThenReported)
{
    const fs::path folder = makeFolder("Hanging", false);
    const fs::path pidFile = root / "hanging.pid";
    {
        std::ofstream script(folder / "Quorvane");
        script << "#!/bin/sh\necho $$ > '" << pidFile.string() << "'\nexec sleep 600\n";
    }
    fs::permissions(folder / "Quorvane", fs::perms::owner_all);
    CoreFoundationTest::setResourcesPathForTest(folder.string());

    // A short limit stands in for the real one; the watchdog only keeps an
    // unbounded wait from hanging the test.
    ::testing::internal::CaptureStderr();
    auto finished =
        std::async(std::launch::async, [] { return Quorvane::run("unload", std::chrono::milliseconds(200)); });
    const bool returned = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    pid_t hanging = 0;
    std::ifstream(pidFile) >> hanging;
    if (hanging > 0) {
        kill(hanging, SIGKILL);
        waitpid(hanging, nullptr, 0); // the runner's child, left to run on its own
    }
    if (!returned)
        finished.wait(); // ends with the program
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(returned) << "the runner waited for the hanging program";
    EXPECT_FALSE(finished.get());
    EXPECT_GT(hanging, 0) << "the program never ran";
    EXPECT_EQ(err, "Quorvane unload has not ended after 0.2 s; going on without it\n");
}

TEST_F(QuorvaneRunner, StartsWhileAnotherThreadHoldsALockThatAForkWouldCopy)
{
    const fs::path folder = makeFolder("Locked", true);
    CoreFoundationTest::setResourcesPathForTest(folder.string());
    int callers[2];
    ASSERT_EQ(pipe2(callers, O_CLOEXEC | O_NONBLOCK), 0);
    s_wrapperCallers = callers[1];

    // Another thread is inside the wrapper while the program is started: a
    // forked copy of this process finds the lock taken for good.
    std::promise<void> taken, release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(s_wrapperLock);
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    s_wrapperArmed = true;
    ::testing::internal::CaptureStderr();
    const bool ended = Quorvane::run("unload", std::chrono::seconds(5));
    const std::string err = ::testing::internal::GetCapturedStderr();
    s_wrapperArmed = false;
    release.set_value();
    holder.join();

    pid_t stuck = 0;
    if (read(callers[0], &stuck, sizeof stuck) == ssize_t(sizeof stuck)) {
        kill(stuck, SIGKILL);
        waitpid(stuck, nullptr, 0);
    }
    close(callers[0]);
    close(callers[1]);

    EXPECT_EQ(stuck, 0) << "the child ran a wrapper of this process before its exec";
    EXPECT_TRUE(ended) << err;
    EXPECT_EQ(readFile(log), "unload " + folder.string() + "\n");
}

} // namespace
