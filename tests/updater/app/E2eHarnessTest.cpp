// The harness's promise that nothing a test started outlives it: a program
// left running would hold the single-instance lock against every later test.
#include "tests/updater/app/E2eHarness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using namespace e2e;

// Gone, or a zombie that only its parent's wait keeps.
bool hasEnded(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return errno == ESRCH;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The shell leads the child's group; it starts a sleeper of its own and
// writes both pids to `pidFile`, then waits for the sleeper or ends, as a
// program may leave a forked copy of itself behind.
std::vector<std::string> leaveASleeper(const std::string& pidFile, bool leaderEnds)
{
    const std::string tail = leaderEnds ? "exit 0" : "wait";
    return {"/bin/sh", "-c",
            "sleep 600 & echo $$ $! > '" + pidFile + ".new' && mv '" + pidFile + ".new' '" + pidFile + "' && " + tail};
}

std::vector<pid_t> waitForPids(const std::string& pidFile)
{
    std::vector<pid_t> pids;
    waitUntil([&] { return fs::exists(pidFile); }, milliseconds(10000));
    std::istringstream in(readFile(pidFile));
    for (pid_t pid = 0; in >> pid;)
        pids.push_back(pid);
    return pids;
}

std::map<std::string, std::string> plainEnv()
{
    const char* path = std::getenv("PATH");
    return {{"PATH", path != nullptr ? path : "/usr/bin:/bin"}};
}

std::string stem(const std::string& name)
{
    fs::create_directories(TEMP_DIR);
    const std::string path = std::string(TEMP_DIR) + "/harness-" + name + "-" + std::to_string(getpid());
    fs::remove(path + ".pids");
    return path;
}

void killLeftovers(const std::vector<pid_t>& pids)
{
    for (const pid_t pid : pids)
        if (pid > 0 && !hasEnded(pid))
            kill(pid, SIGKILL);
}

TEST(E2eChild, EndsWhatTheChildLeftInItsGroup)
{
    for (const bool leaderEnds : {false, true}) {
        SCOPED_TRACE(leaderEnds ? "the child has ended" : "the child still runs");
        const std::string path = stem("left");
        std::vector<pid_t> pids;
        {
            Child child;
            child.start(leaveASleeper(path + ".pids", leaderEnds), plainEnv(), path);
            pids = waitForPids(path + ".pids");
            ASSERT_EQ(pids.size(), 2U) << child.standardError();
            if (leaderEnds) {
                ASSERT_TRUE(child.waitForExit(milliseconds(10000)));
            }
        }
        for (const pid_t pid : pids)
            EXPECT_TRUE(waitUntil([pid] { return hasEnded(pid); }, milliseconds(5000))) << "pid " << pid;
        killLeftovers(pids);
    }
}

// ctest ends a test at its time-out with SIGKILL: no destructor runs.
TEST(E2eChild, EndsTheGroupsOfATestProcessThatIsKilled)
{
    const std::string path = stem("killed");
    Child holder;
    holder.start({fs::read_symlink("/proc/self/exe").string(), HOLD_A_GROUP_OPTION, path + ".pids"}, plainEnv(),
                 path + "-holder");
    const auto pids = waitForPids(path + ".pids");
    ASSERT_EQ(pids.size(), 2U) << holder.standardError();

    kill(holder.pid(), SIGKILL);
    ASSERT_TRUE(holder.waitForExit(milliseconds(5000)));
    for (const pid_t pid : pids)
        EXPECT_TRUE(waitUntil([pid] { return hasEnded(pid); }, milliseconds(5000))) << "pid " << pid;
    killLeftovers(pids);
}

} // namespace

namespace e2e {

int holdAGroupUntilKilled(const std::string& pidFile)
{
    Child child;
    child.start(leaveASleeper(pidFile, false), plainEnv(), pidFile + "-child");
    for (;;)
        pause();
}

} // namespace e2e
