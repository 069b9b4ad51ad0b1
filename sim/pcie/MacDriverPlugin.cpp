// The simulated driver extension as a plugin that the IOKit layer loads into
// a program (platform/iokit/IOKitDriverPlugin.h), for the programs'
// end-to-end tests: it publishes and unplugs simulated PCIe driver instances
// in that program's process on command.
//
// It takes its commands from the control FIFO (PluginControl.h):
//   publish        publishes a new driver instance with an empty bus
//   wait-opened    waits until the program has opened the newest instance
//                  and registered for its notifications
//   unplug         unplugs the newest instance
//   wait-released  waits until the program holds no service and no connection
#include "platform/iokit/IOKitDriverPlugin.h"
#include "sim/pcie/MacFace.h"
#include "sim/pcie/PluginControl.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using sim::PluginControl::waitUntil;

class Plugin {
public:
    bool execute(const std::vector<std::string>& words)
    {
        if (words.size() != 1)
            return false;
        const std::string& command = words.front();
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

private:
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
    // Lives as long as the process: the services it publishes are the
    // program's until it exits.
    auto* plugin = new Plugin;
    sim::PluginControl::start([plugin](const std::vector<std::string>& words) { return plugin->execute(words); });
}
