// The controller's model over the device model, on simulated interfaces.
#include "updater/states/VelloranModelAdapter.h"

#include "tests/updater/RecordingBus.h"
#include "tests/updater/states/SimulatedArvo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Step = UpdaterModel::Step;

using Interface = SimulatedArvo;

class AdapterRig {
public:
    AdapterRig()
    {
        adapter = VelloranModelAdapter::create(&bus, [this](unsigned percent, Step step) {
            std::lock_guard<std::mutex> lock(mutex);
            progress.emplace_back(percent, step);
        });
    }
    ~AdapterRig() { adapter->getModel().getSystem().waitForWorkers(); }

    void plugIn(Interface& i) { i.plugInto(adapter->getModel().getSystem()); }
    void unplug(Interface& i) { i.unplugFrom(adapter->getModel().getSystem()); }

    RecordingBus bus;
    std::shared_ptr<VelloranModelAdapter> adapter;
    std::mutex mutex;
    std::vector<std::pair<unsigned, Step>> progress;
};

TEST(ModelAdapter, AfterAnUpdateAnswersForTheInterfaceThatWasWritten)
{
    AdapterRig r;
    Interface first(11, 100), second(22, 200);
    r.plugIn(first);
    r.plugIn(second);
    EXPECT_EQ(r.adapter->getVersion(), "100");
    EXPECT_EQ(r.adapter->getModelName(), "Velloran Arvo S");

    std::promise<void> resetSeen;
    first.sim->setOnReset([&] { resetSeen.set_value(); });
    r.adapter->updateFirmware();
    ASSERT_TRUE(r.bus.waitFor(Events::WriteComplete));
    ASSERT_EQ(resetSeen.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r.adapter->getPinnedSerial(), ""); // not before the reset
    r.adapter->pinWrittenInterface();            // as the controller does at the reset
    EXPECT_EQ(r.adapter->getPinnedSerial(), "11");

    // The reset: the written interface leaves and comes back, now behind the
    // other one, with its new firmware.
    std::thread([&] { r.unplug(first); }).join();
    r.adapter->getModel().getSystem().waitForWorkers();
    Interface back(11, 300);
    r.plugIn(back);
    EXPECT_EQ(r.adapter->getModel().getVersion(), "200"); // the first in the list
    EXPECT_EQ(r.adapter->getVersion(), "300");            // the one that was written

    // Gone again: the first supported interface answers.
    r.unplug(back);
    EXPECT_EQ(r.adapter->getVersion(), "200");

    // Unpinned, it does so with the written interface back as well.
    Interface again(11, 300);
    r.plugIn(again);
    r.adapter->unpinWrittenInterface();
    EXPECT_EQ(r.adapter->getVersion(), "200");
}

TEST(ModelAdapter, TellsEraseFromProgrammingProgress)
{
    AdapterRig r;
    Interface only(11, 100);
    r.plugIn(only);
    only.sim->setOnReset([] {});
    r.adapter->updateFirmware();
    ASSERT_TRUE(r.bus.waitFor(Events::WriteComplete));
    r.adapter->getModel().getSystem().waitForWorkers();

    std::vector<std::pair<unsigned, Step>> progress;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        progress = r.progress;
    }
    ASSERT_FALSE(progress.empty());
    const auto firstProgram = std::find_if(
        progress.begin(), progress.end(), [](const std::pair<unsigned, Step>& p) { return p.second == Step::Program; });
    ASSERT_NE(firstProgram, progress.end());
    ASSERT_NE(firstProgram, progress.begin());
    // Erase runs 0 to 100, then programming 0 to 100, never mixed.
    EXPECT_EQ(progress.front(), std::make_pair(0u, Step::Erase));
    EXPECT_EQ(*(firstProgram - 1), std::make_pair(100u, Step::Erase));
    EXPECT_EQ(firstProgram->first, 0u);
    EXPECT_EQ(progress.back(), std::make_pair(100u, Step::Program));
    EXPECT_TRUE(std::all_of(firstProgram, progress.end(),
                            [](const std::pair<unsigned, Step>& p) { return p.second == Step::Program; }));
}

TEST(ModelAdapter, WithoutAnInterfaceEveryQueryThrows)
{
    AdapterRig r;
    EXPECT_THROW(r.adapter->getModelName(), std::runtime_error);
    EXPECT_THROW(r.adapter->getLatestVersion(), std::runtime_error);
    EXPECT_THROW(r.adapter->updateFirmware(), std::runtime_error);
}

} // namespace
