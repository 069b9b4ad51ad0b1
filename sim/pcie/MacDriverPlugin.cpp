// The simulated driver extension as a plugin that the IOKit layer loads into
// a program (platform/iokit/IOKitDriverPlugin.h), for the programs'
// end-to-end tests: it publishes and unplugs simulated PCIe driver instances
// in that program's process on command.
//
// SIM_PCIE_CONTROL names a FIFO (made by the test) that it reads commands
// from, one a line:
//   publish        publishes a new driver instance with an empty bus
//   wait-opened    waits until the program has opened the newest instance
//                  and registered for its notifications
//   unplug         unplugs the newest instance
//   wait-released  waits until the program holds no service and no connection
// Each is answered on standard error with "sim-pcie: ok <command>", or
// "sim-pcie: error <command>" when it did not succeed.
#include "platform/iokit/IOKitDriverPlugin.h"
#include "sim/pcie/MacFace.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char CONTROL_VARIABLE[] = "SIM_PCIE_CONTROL";
constexpr auto WAIT_LIMIT = std::chrono::seconds(10);
constexpr auto WAIT_STEP = std::chrono::milliseconds(20);

void say(const std::string& line)
{
    const std::string text = "sim-pcie: " + line + "\n";
    const ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(WAIT_STEP);
    }
    return true;
}

class Plugin {
public:
    void run(int control)
    {
        std::string line;
        char c;
        while (read(control, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (!line.empty())
                say((execute(line) ? "ok " : "error ") + line);
            line.clear();
        }
        say("control FIFO closed");
    }

private:
    bool execute(const std::string& command)
    {
        if (command == "publish") {
            m_faces.push_back(std::make_unique<sim::PcieMacFace>(std::make_shared<sim::PcieDriver>()));
            m_faces.back()->publish();
            return true;
        }
        if (command == "wait-opened")
            return !m_faces.empty() && waitUntil([this] { return opened(*m_faces.back()); });
        if (command == "unplug") {
            if (m_faces.empty() || !m_faces.back()->published())
                return false;
            m_faces.back()->unplug();
            return true;
        }
        if (command == "wait-released") {
            return waitUntil([] {
                const auto live = IOKitTest::liveObjects();
                return live.services == 0 && live.connections == 0;
            });
        }
        return false;
    }

    static bool opened(const sim::PcieMacFace& face)
    {
        for (const auto& session : face.openSessions())
            if (session->rootOpened() && session->notificationTarget())
                return true;
        return false;
    }

    std::vector<std::unique_ptr<sim::PcieMacFace>> m_faces;
};

} // namespace

extern "C" __attribute__((visibility("default"))) void iokitDriverPluginStart(const IOKitDriverPlugin::Host& host)
{
    IOKitDriverPlugin::attach(host);
    const char* path = std::getenv(CONTROL_VARIABLE);
    // Read and write: opening never waits for a writer, and the test's
    // writer may come and go.
    const int control = path != nullptr ? open(path, O_RDWR | O_CLOEXEC) : -1;
    if (control < 0) {
        say(std::string("no control FIFO (") + CONTROL_VARIABLE + ")");
        return;
    }
    // Lives as long as the process: the services it publishes are the
    // program's until it exits.
    auto* plugin = new Plugin;
    std::thread([plugin, control] { plugin->run(control); }).detach();
    say("started");
}
