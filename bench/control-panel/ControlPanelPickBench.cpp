// Tollimer's answer to a pick: the time from the user's pick of a sample
// rate in the box to the box refreshed from the driver's notification, with
// the real controller, model and Windows shape of the library over the
// simulated PCIe driver behind the Windows layer (the pick sends root
// command 5, the driver notifies the change, the library reports it and the
// controller rebuilds the box on the message thread). Alternates 48 and
// 96 kHz; prints each run's median, the fastest and the slowest.
//
// A refresh is seen by its effect: before each pick one item's text is
// changed, and the refresh puts the model's list back.
//
// Run by hand (Xvfb needed, no display needed):
//   build/bench/control-panel/bench_control_panel_pick [picks]
#include "control-panel/app/MainController.h"
#include "pal/win/DiceDriverManagerWin.h"
#include "platform/win/Win32Test.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/pcie/PcieDriver.h"
#include "sim/pcie/WinFace.h"
#include "tests/support/XErrors.h"
#include "tests/support/XServer.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* PATH = "\\\\?\\pci#ven_2e5a&dev_0a01#4&1c2d3e4f&0&00e0#{5c3e9a71-2d84-4f16-a90b-6e217c43d801}";
constexpr uint64_t DEVICE_GUID = 0x00A0000000000001ull;
const juce::String MARK = "(stale)";

int itemIndex(juce::ComboBox& box, const juce::String& text)
{
    for (int i = 0; i < box.getNumItems(); ++i)
        if (box.getItemText(i) == text)
            return i;
    return -1;
}

// The milliseconds of each of `picks` picks; empty when one never refreshed.
std::vector<double> measure(int picks)
{
    MainController controller;
    std::vector<double> times;
    for (int i = 0; i < picks; ++i) {
        if (controller.getDeviceView() == nullptr) {
            std::fprintf(stderr, "the card is not shown\n");
            return {};
        }
        auto& box = controller.getDeviceView()->getSampleRateBox();
        const juce::String label = i % 2 == 0 ? "96 kHz" : "48 kHz";
        const int index = itemIndex(box, label);
        const int marked = index == 0 ? 1 : 0;
        if (index < 0)
            return {};
        box.changeItemText(box.getItemId(marked), MARK);
        const auto start = Clock::now();
        box.setSelectedItemIndex(index, juce::sendNotificationSync);
        const auto deadline = start + std::chrono::seconds(5);
        // The controller's view may be replaced; its box is looked up afresh.
        while (controller.getDeviceView() != nullptr &&
               controller.getDeviceView()->getSampleRateBox().getItemText(marked) == MARK) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "pick %d: the box was not refreshed within 5 s\n", i + 1);
                return {};
            }
            juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return times;
}

} // namespace

int main(int argc, char** argv)
{
    const int picks = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
    XServer xvfb;
    if (!xvfb.start(XVFB_PATH)) {
        std::fprintf(stderr, "cannot start Xvfb (%s)\n", XVFB_PATH);
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    tolerateXErrors();

    auto face = std::make_shared<sim::PcieWinFace>();
    auto driver = std::make_shared<sim::PcieDriver>();
    driver->plugDevice(DEVICE_GUID, std::make_shared<sim::DcpInterface>());
    Win32Test::setDriverBackend(face);
    face->plug(PATH, driver, {Pal::DICE_INTERFACE_CLASS_GUIDS[0]});

    std::vector<double> times;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        times = measure(picks);
    }
    Win32Test::setDriverBackend(nullptr);
    if (times.empty())
        return 1;
    std::sort(times.begin(), times.end());
    std::printf("pick to refreshed box over %zu picks: median %.3f ms, fastest %.3f ms, slowest %.3f ms\n",
                times.size(), times[times.size() / 2], times.front(), times.back());
    return 0;
}
