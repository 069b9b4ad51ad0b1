// The simulated PCIe driver as a plugin that the Windows layer loads into a
// program (platform/win/Win32DriverPlugin.h), for the programs' end-to-end
// tests and for running them against a simulated card: it plugs and unplugs
// cards (driver instances, each with one interface on its bus) in that
// program's process and changes them from elsewhere, as another program or
// the audio host would.
//
// It takes its commands from the control FIFO (PluginControl.h):
//   plug                 plugs a card at the start values; its device
//                        interface appears under the driver's first class
//   unplug               unplugs the newest card
//   rate HZ              the newest card's sample rate changes elsewhere
//   buffer FRAMES        its buffer size changes elsewhere
//   limits MIN MAX       its buffer-size limits change elsewhere
//   start-values HZ FRAMES MIN MAX
//                        what later plugs start with (at first 48000 Hz,
//                        256 frames within 32 to 2048)
//   commands             reports the exchanges the newest card's driver
//                        answered since the last report, one a line:
//                        "sim-pcie: command device D category C command N
//                        request HEX status S" (D and C in hex)
//   fail CALL ERROR [COUNT]
//                        the next COUNT (1) calls of the layer's function
//                        CALL (GetModuleHandleA, RegisterClassExA,
//                        CreateWindowExA, RegisterDeviceNotificationA,
//                        SetupDiGetClassDevsA) fail with the Win32 error
//   fail-root COMMAND STATUS
//                        the newest card's driver answers its next root
//                        command COMMAND with STATUS (a driver status such as
//                        -19, a value it refuses), to no effect
// The driver's changes are notified to the program as the driver notifies
// them. Lines written before the program starts take effect before it first
// looks for a driver, so a card plugged then is present at its start.
#include "platform/win/Win32DriverPlugin.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/pcie/PluginControl.h"
#include "sim/pcie/WinFace.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using sim::PluginControl::parseNumber;
using sim::PluginControl::say;

// The interface class the driver's installation registers its instances
// under (the first of its two).
constexpr GUID INTERFACE_CLASS = {0x5c3e9a71, 0x2d84, 0x4f16, {0xa9, 0x0b, 0x6e, 0x21, 0x7c, 0x43, 0xd8, 0x01}};
// The GUID of the interface on the first card's bus; later cards count on.
constexpr uint64_t FIRST_DEVICE_GUID = 0x00A0000000000001ull;

const std::map<std::string, Win32Test::Call> CALLS = {
    {"GetModuleHandleA", Win32Test::Call::GetModuleHandleA},
    {"RegisterClassExA", Win32Test::Call::RegisterClassExA},
    {"CreateWindowExA", Win32Test::Call::CreateWindowExA},
    {"RegisterDeviceNotificationA", Win32Test::Call::RegisterDeviceNotificationA},
    {"SetupDiGetClassDevsA", Win32Test::Call::SetupDiGetClassDevsA},
};

struct StartValues {
    uint32_t rate = 48000;
    uint32_t bufferSize = 256;
    uint32_t minimum = 32;
    uint32_t maximum = 2048;
};

// Where the PCIe bus puts the nth card: a path as the system names a device
// interface, ending in the interface class.
std::string interfacePath(unsigned n)
{
    char path[128];
    std::snprintf(path, sizeof path,
                  "\\\\?\\pci#ven_2e5a&dev_0a01#4&1c2d3e4f&0&%02x#{5c3e9a71-2d84-4f16-a90b-6e217c43d801}", n * 8);
    return path;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char byte[4];
    for (const uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, text.empty() ? "%02x" : " %02x", b);
        text += byte;
    }
    return text.empty() ? "-" : text;
}

class Plugin {
public:
    Plugin() { Win32Test::setDriverBackend(m_face); }

    bool execute(const std::vector<std::string>& words)
    {
        // Commands come from the start and from the reading thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string& command = words.front();
        const size_t arguments = words.size() - 1;
        uint32_t n[4] = {};
        const bool numbers = command != "fail" && command != "fail-root";
        for (size_t i = 0; i < arguments && i < 4; ++i)
            if (numbers && !parseNumber(words[i + 1], n[i]))
                return false;
        if (command == "plug" && arguments == 0)
            return plug();
        if (command == "unplug" && arguments == 0) {
            if (m_cards.empty())
                return false;
            const bool unplugged = m_face->unplug(m_cards.back().path);
            m_cards.pop_back();
            return unplugged;
        }
        if (command == "start-values" && arguments == 4) {
            m_start = StartValues{n[0], n[1], n[2], n[3]};
            return true;
        }
        if (command == "commands" && arguments == 0)
            return reportCommands();
        if (command == "fail" && (arguments == 2 || arguments == 3))
            return fail(words);
        if (m_cards.empty())
            return false;
        sim::PcieDriver& driver = *m_cards.back().driver;
        if (command == "rate" && arguments == 1)
            driver.setSampleRate(n[0]);
        else if (command == "buffer" && arguments == 1)
            driver.setBufferSize(n[0]);
        else if (command == "limits" && arguments == 2)
            driver.setBufferSizeLimits(n[0], n[1]);
        else if (command == "fail-root" && arguments == 2)
            return failRoot(driver, words[1], words[2]);
        else
            return false;
        return true;
    }

private:
    struct Card {
        std::string path;
        std::shared_ptr<sim::PcieDriver> driver;
    };

    bool plug()
    {
        auto driver = std::make_shared<sim::PcieDriver>();
        driver->setBufferSizeLimits(m_start.minimum, m_start.maximum);
        driver->setBufferSize(m_start.bufferSize);
        driver->setSampleRate(m_start.rate);
        driver->plugDevice(FIRST_DEVICE_GUID + m_plugged, std::make_shared<sim::DcpInterface>());
        const std::string path = interfacePath(m_plugged++);
        m_cards.push_back({path, driver});
        m_lastDriver = driver;
        return m_face->plug(path, driver, {INTERFACE_CLASS});
    }

    bool reportCommands()
    {
        if (!m_lastDriver)
            return false;
        for (const auto& record : m_lastDriver->commands()) {
            char head[96];
            std::snprintf(head, sizeof head, "command device %llx category %x command %u request ",
                          static_cast<unsigned long long>(record.deviceId), record.category, record.command);
            say(head + hex(record.request) + " status " + std::to_string(record.status));
        }
        m_lastDriver->clearCommands();
        return true;
    }

    static bool fail(const std::vector<std::string>& words)
    {
        const auto call = CALLS.find(words[1]);
        uint32_t error = 0;
        uint32_t count = 1;
        if (call == CALLS.end() || !parseNumber(words[2], error) || (words.size() > 3 && !parseNumber(words[3], count)))
            return false;
        Win32Test::failNextCalls(call->second, error, count);
        return true;
    }

    static bool failRoot(sim::PcieDriver& driver, const std::string& commandWord, const std::string& statusWord)
    {
        uint32_t command = 0;
        uint32_t magnitude = 0;
        const bool negative = !statusWord.empty() && statusWord[0] == '-';
        if (!parseNumber(commandWord, command) || command > UINT16_MAX ||
            !parseNumber(statusWord.substr(negative ? 1 : 0), magnitude) || magnitude > uint32_t(INT32_MAX))
            return false;
        const int status = negative ? -int(magnitude) : int(magnitude);
        driver.failCommand(sim::PcieMatch::root(uint16_t(command)), status);
        return true;
    }

    std::mutex m_mutex;
    const std::shared_ptr<sim::PcieWinFace> m_face = std::make_shared<sim::PcieWinFace>();
    std::vector<Card> m_cards; // present, oldest first
    std::shared_ptr<sim::PcieDriver> m_lastDriver;
    StartValues m_start;
    unsigned m_plugged = 0;
};

} // namespace

extern "C" __attribute__((visibility("default"))) void win32DriverPluginStart(const Win32DriverPlugin::Host& host)
{
    Win32DriverPlugin::attach(host);
    // Lives as long as the process: its cards are the program's until it exits.
    auto* plugin = new Plugin;
    sim::PluginControl::start([plugin](const std::vector<std::string>& words) { return plugin->execute(words); });
}
