/*
 * Lets a second start of the program hand its command line to the running one over a Unix stream
 * socket in the abstract namespace. The running instance binds the name, and a serving thread
 * accepts one peer at a time. For each peer it reads everything sent until close and posts the
 * text to the receiver on the JUCE message thread. A wake pipe written by the destructor ends that
 * thread. A later start calls send, which retries connecting until a deadline.
 */
#include "control-panel/app/InstanceHandOver.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The longest command line taken, and how long a sender may take to send it.
constexpr size_t MAX_COMMAND_LINE = 64 * 1024;
constexpr int SEND_WAIT_MILLISECONDS = 1000;
constexpr int RETRY_MILLISECONDS = 50;

// An address in the abstract namespace: nothing on disk to leave behind.
socklen_t addressOf(const std::string& name, sockaddr_un& address)
{
    // The zeroed first byte of sun_path puts the name in the abstract namespace; the name is
    // written after it and cut to fit the remaining space.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const size_t length = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    // Only the bytes used are counted, since abstract names compare by exact length; "abc" gives
    // the sun_path offset plus 4.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// Everything the peer sends until it closes, within the limits above.
std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // Ends on close, a read error, a second with no data, or once 64 KiB is reached; the last read
    // can overshoot by up to 4095 bytes.
    while (text.size() < MAX_COMMAND_LINE && poll(&p, 1, SEND_WAIT_MILLISECONDS) > 0) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

} // namespace

InstanceHandOver::InstanceHandOver(const std::string& name, Receiver receiver) : m_receiver(std::move(receiver))
{
    sockaddr_un address;
    const socklen_t length = addressOf(name, address);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // bind fails when another process holds the name; the socket stays -1, listening() is false
    // and no thread starts.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0 ||
        pipe2(m_wake, O_CLOEXEC) != 0) {
        close(fd);
        return;
    }
    m_socket = fd;
    // Started last, once m_socket and the wake pipe are set, since serve reads both.
    m_thread = std::thread([this] { serve(); });
}

InstanceHandOver::~InstanceHandOver()
{
    if (m_thread.joinable()) {
        const char stop = 0;
        if (write(m_wake[1], &stop, 1) != 1) {
            // The thread also ends when the socket is shut down.
            shutdown(m_socket, SHUT_RDWR);
        }
        m_thread.join();
    }
    // Closed only after the join, so the thread never polls a closed descriptor.
    for (int fd : {m_socket, m_wake[0], m_wake[1]})
        if (fd >= 0)
            close(fd);
}

void InstanceHandOver::serve()
{
    for (;;) {
        // Rebuilt each pass with revents zero, so a poll interrupted with EINTR finds no event and
        // loops.
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if ((fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int peer = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            continue;
        const juce::String commandLine = juce::String::fromUTF8(readAll(peer).c_str());
        close(peer);
        // The receiver is captured by copy so the posted call does not reach through `this`, which
        // may be destroyed before it runs.
        juce::MessageManager::callAsync([receiver = m_receiver, commandLine] { receiver(commandLine); });
    }
}

bool InstanceHandOver::send(const std::string& name, const std::string& commandLine, std::chrono::milliseconds timeout)
{
    sockaddr_un address;
    const socklen_t length = addressOf(name, address);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A fresh socket per attempt; after a failed connect the old one is closed rather than
        // reused.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            size_t sent = 0;
            while (sent < commandLine.size()) {
                // MSG_NOSIGNAL turns a closed receiver into an error return instead of SIGPIPE.
                const ssize_t n = ::send(fd, commandLine.data() + sent, commandLine.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            close(fd);
            // No retry once connected: true only if every byte went out, and an empty command line
            // counts as sent.
            return sent == commandLine.size();
        }
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // With a 200 ms timeout this gives about five attempts, 50 ms apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_MILLISECONDS));
    }
}
