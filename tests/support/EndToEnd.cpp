#include "tests/support/EndToEnd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

namespace {

struct ArgvEnv {
    std::vector<std::string> store;
    std::vector<char*> argv, envp;

    ArgvEnv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
    {
        store.reserve(args.size() + env.size());
        for (const auto& a : args)
            store.push_back(a);
        for (const auto& [name, value] : env)
            store.push_back(name + "=" + value);
        for (size_t i = 0; i < args.size(); ++i)
            argv.push_back(store[i].data());
        argv.push_back(nullptr);
        for (size_t i = args.size(); i < store.size(); ++i)
            envp.push_back(store[i].data());
        envp.push_back(nullptr);
    }
};

int statusOf(int ws)
{
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : 1;
}

// The body of the group reaper's process: reads the groups that start (a
// positive id) and end (a negative one) from `messages` until this test
// process is gone, then kills the groups still listed. Forked from a threaded
// process, it makes async-signal-safe calls only and does not allocate.
[[noreturn]] void reapGroupsAtTheEnd(int messages)
{
    // Out of the test's own group, so that an interrupt at the terminal
    // leaves it to do its work.
    setpgid(0, 0);
    // Holding none of this process's descriptors: not the socket's other end,
    // whose closing it waits for, nor ctest's output pipes.
    if (dup2(messages, STDIN_FILENO) < 0)
        _exit(1);
    if (close_range(STDIN_FILENO + 1, ~0U, 0) != 0)
        for (int fd = STDIN_FILENO + 1; fd < 4096; ++fd)
            close(fd);
    constexpr size_t MAX_GROUPS = 256;
    pid_t groups[MAX_GROUPS] = {};
    for (;;) {
        int32_t message = 0;
        const ssize_t n = read(STDIN_FILENO, &message, sizeof message);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != ssize_t(sizeof message))
            break;
        const pid_t group = message > 0 ? message : -message;
        for (auto& slot : groups) {
            if (message > 0 ? slot == 0 : slot == group) {
                slot = message > 0 ? group : 0;
                break;
            }
        }
    }
    for (const pid_t group : groups)
        if (group > 0)
            kill(-group, SIGKILL);
    _exit(0);
}

// Makes sure that no child's process group outlives this test process, even
// when ctest ends it at its time-out with SIGKILL and no destructor runs: a
// program left running would hold the machine-wide single-instance lock
// against every later test. A helper process, forked once, is told each
// group over a socket whose other end this process alone holds, so its
// closing tells the helper that this process has ended.
class GroupReaper {
public:
    static GroupReaper& instance()
    {
        static GroupReaper reaper;
        return reaper;
    }

    void started(pid_t group)
    {
        if (!tell(group))
            throw std::runtime_error("cannot reach the group reaper");
    }
    // Called by destructors: a reaper that has gone has nothing to forget.
    void ended(pid_t group) { tell(-group); }

private:
    GroupReaper()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        const pid_t pid = fork();
        if (pid == 0)
            reapGroupsAtTheEnd(fds[0]);
        close(fds[0]);
        if (pid < 0) {
            close(fds[1]);
            throw std::runtime_error("fork failed");
        }
        m_socket = fds[1];
    }

    bool tell(pid_t group)
    {
        const int32_t message = group;
        // Without SIGPIPE, which would end this process if the reaper had gone.
        return send(m_socket, &message, sizeof message, MSG_NOSIGNAL) == ssize_t(sizeof message);
    }

    int m_socket = -1;
};

} // namespace

// ---- Child --------------------------------------------------------------------

Child::~Child()
{
    if (processId > 0) {
        // The whole group: what the child started goes with it, even a
        // process it left behind when it ended.
        if (running()) {
            kill(-processId, SIGTERM);
            if (!waitForExit(milliseconds(5000)))
                kill(-processId, SIGKILL);
        }
        kill(-processId, SIGKILL);
        waitForExit(milliseconds(5000));
        GroupReaper::instance().ended(processId);
    }
    if (stdinFd >= 0)
        close(stdinFd);
}

void Child::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  const std::string& logStem)
{
    outPath = logStem + ".stdout";
    errPath = logStem + ".stderr";
    ArgvEnv prepared(args, env);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    GroupReaper& reaper = GroupReaper::instance();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // A test killed at its time-out runs no destructor. The group
        // reaper ends the group then, but it hears of the group only after
        // this fork; until it has, the kernel's parent-death signal is what
        // ends the child.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(fds[0], STDIN_FILENO);
        if (out >= 0)
            dup2(out, STDOUT_FILENO);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
        _exit(127);
    }
    close(fds[0]);
    if (out >= 0)
        close(out);
    if (err >= 0)
        close(err);
    if (pid < 0) {
        close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    // Also here: a signal to the group may come before the child has run.
    setpgid(pid, pid);
    reaper.started(pid);
    processId = pid;
    stdinFd = fds[1];
    status.reset();
}

bool Child::running()
{
    if (processId <= 0 || status)
        return false;
    int ws = 0;
    const pid_t r = waitpid(processId, &ws, WNOHANG);
    if (r == processId) {
        status = statusOf(ws);
        return false;
    }
    return r == 0;
}

std::optional<int> Child::waitForExit(milliseconds timeout)
{
    waitUntil([this] { return !running(); }, timeout, milliseconds(20));
    return status;
}

void Child::signal(int sig)
{
    if (running())
        kill(processId, sig);
}

void Child::sendLine(const std::string& line)
{
    const std::string text = line + "\n";
    if (stdinFd < 0 || write(stdinFd, text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("cannot write to the child's input");
}

std::string runTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    int* exitStatus, milliseconds timeout)
{
    ArgvEnv prepared(args, env);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvpe(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        throw std::runtime_error("fork failed");
    }
    std::string output;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, size_t(n));
    }
    close(fds[0]);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) { }
    if (exitStatus != nullptr)
        *exitStatus = statusOf(ws);
    return output;
}

pid_t lockHolder(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock lock { };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool queried = fcntl(fd, F_GETLK, &lock) == 0;
    close(fd);
    return queried && lock.l_type != F_UNLCK ? lock.l_pid : 0;
}

std::vector<std::string> findWindows(const std::string& pattern, const Environment& env)
{
    std::istringstream ids(runTool({"xdotool", "search", "--onlyvisible", "--name", pattern}, env));
    std::vector<std::string> found;
    for (std::string id; ids >> id;)
        found.push_back(id);
    return found;
}

std::string waitForWindow(const std::string& pattern, const Environment& env, milliseconds timeout)
{
    std::string id;
    waitUntil(
        [&] {
            const auto found = findWindows(pattern, env);
            if (found.size() == 1)
                id = found.front();
            return !id.empty();
        },
        timeout, milliseconds(100));
    return id;
}

juce::Image screenshot(const std::string& window, const std::string& file, const Environment& env)
{
    std::remove(file.c_str());
    runTool({"import", "-window", window, "png:" + file}, env);
    return juce::ImageFileFormat::loadFrom(juce::File(file));
}

Difference compare(const juce::Image& actual, const juce::Image& expected,
                   const std::vector<juce::Rectangle<int>>& ignored)
{
    Difference d;
    if (!actual.isValid() || actual.getWidth() != expected.getWidth() || actual.getHeight() != expected.getHeight()) {
        d.sizeMismatch = true;
        return d;
    }
    // Anti-aliased edges may differ a little between two drawings of the same
    // text; a different text, widget or colour differs by far more.
    constexpr int tolerance = 40;
    for (int y = 0; y < actual.getHeight(); ++y) {
        for (int x = 0; x < actual.getWidth(); ++x) {
            bool skip = false;
            for (const auto& r : ignored)
                skip = skip || r.contains(x, y);
            if (skip)
                continue;
            const auto a = actual.getPixelAt(x, y);
            const auto e = expected.getPixelAt(x, y);
            if (std::abs(a.getRed() - e.getRed()) > tolerance || std::abs(a.getGreen() - e.getGreen()) > tolerance ||
                std::abs(a.getBlue() - e.getBlue()) > tolerance) {
                ++d.pixels;
                d.where = d.where.isEmpty() ? juce::Rectangle<int>(x, y, 1, 1)
                                            : d.where.getUnion(juce::Rectangle<int>(x, y, 1, 1));
            }
        }
    }
    return d;
}

} // namespace e2e
