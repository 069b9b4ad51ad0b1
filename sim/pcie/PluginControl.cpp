/*
 * Runs the simulated driver's control commands as they arrive on a FIFO. start opens the FIFO
 * named by the environment variable and hands it to a Reader. The Reader first drains what is
 * already written, on the caller's thread, then keeps reading on a detached thread. Bytes collect
 * into lines, and each non-blank line is split into words, passed to the command and answered on
 * standard error.
 */
#include "sim/pcie/PluginControl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace sim {

namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(10);
constexpr auto WAIT_STEP = std::chrono::milliseconds(20);

class Reader {
public:
    Reader(int fd, PluginControl::Command command) : m_fd(fd), m_command(std::move(command)) { }

    // Everything already in the FIFO, without waiting for more.
    void drain()
    {
        // Non-blocking only while draining, so the read fails once the FIFO is empty instead of
        // waiting; restoring the flags makes run's reads block. A partial last line stays in
        // m_line for run to finish.
        const int flags = fcntl(m_fd, F_GETFL);
        fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
        char c;
        while (read(m_fd, &c, 1) == 1)
            take(c);
        fcntl(m_fd, F_SETFL, flags);
    }

    void run()
    {
        char c;
        while (read(m_fd, &c, 1) == 1)
            take(c);
        PluginControl::say("control FIFO closed");
    }

private:
    void take(char c)
    {
        // Lines can span reads; nothing runs until the newline arrives.
        if (c != '\n') {
            m_line += c;
            return;
        }
        std::istringstream in(m_line);
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        // A line of only blanks yields no words and gets no report.
        if (!words.empty())
            PluginControl::say((m_command(words) ? "ok " : "error ") + m_line);
        m_line.clear();
    }

    const int m_fd;
    const PluginControl::Command m_command;
    std::string m_line;
};

} // namespace

namespace PluginControl {

void say(const std::string& line)
{
    const std::string text = "sim-pcie: " + line + "\n";
    const ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    // The condition is checked before the deadline, so it is polled about every 20 ms, some 500
    // times in all.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(WAIT_STEP);
    }
    return true;
}

bool parseNumber(const std::string& word, uint32_t& value)
{
    // Ten digits at most keeps strtoull from overflowing; "4294967296" passes here but fails the
    // range check below.
    if (word.empty() || word.size() > 10 || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long number = std::strtoull(word.c_str(), nullptr, 10);
    if (number > UINT32_MAX)
        return false;
    value = uint32_t(number);
    return true;
}

bool start(Command command)
{
    const char* path = std::getenv(PCIE_CONTROL_VARIABLE);
    // Read and write: opening never waits for a writer, and writers may come
    // and go.
    const int fd = path != nullptr ? open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) {
        say(std::string("no control FIFO (") + PCIE_CONTROL_VARIABLE + ")");
        return false;
    }
    // Lives as long as the process, as what its commands make does.
    auto* reader = new Reader(fd, std::move(command));
    reader->drain();
    std::thread([reader] { reader->run(); }).detach();
    say("started");
    return true;
}

} // namespace PluginControl

} // namespace sim
