#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

// The way a second start of a single-instance program hands its command
// line to the running one. JUCE does this through the system's broadcast
// messages, which it leaves empty on Linux; here the running program listens
// on a local socket named after the program, and a second start (which JUCE
// ends before initialising it) sends its command line there.
class InstanceHandOver {
public:
    using Receiver = std::function<void(const juce::String& commandLine)>;

    // Listens for the command lines of later starts; each reaches `receiver`
    // on the message thread. Listens to nothing when another program holds
    // the name.
    InstanceHandOver(const std::string& name, Receiver receiver);
    // Stops listening.
    ~InstanceHandOver();
    InstanceHandOver(const InstanceHandOver&) = delete;
    InstanceHandOver& operator=(const InstanceHandOver&) = delete;

    bool listening() const { return m_socket >= 0; }

    // Hands `commandLine` to the program listening under `name`, trying for
    // up to `timeout` (the running program may still be starting). False
    // when none took it.
    static bool send(const std::string& name, const std::string& commandLine, std::chrono::milliseconds timeout);

private:
    void serve();

    Receiver m_receiver;
    int m_socket = -1;
    int m_wake[2] = {-1, -1}; // written to stop the serving thread
    std::thread m_thread;
};
