// The controller over the real device model, on simulated interfaces that
// the test plugs in and out as a user would.
#include "tests/updater/states/ControllerRig.h"

#include "updater/FirmwareVersions.h"
#include "updater/states/VelloranModelAdapter.h"

#include "tests/updater/states/SimulatedArvo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using UploaderStates::State;

const char* const ARVO = "Velloran Arvo S";

using Interface = SimulatedArvo;

class Rig {
public:
    Rig()
    {
        MainContentComponent::Options options;
        options.createModel = [this](EventPublisher* publisher, UpdaterModel::ProgressCallback progress) {
            adapter = VelloranModelAdapter::create(publisher, std::move(progress));
            return adapter;
        };
        options.quit = [] {};
        options.timing = rig::fastTiming();
        controller = std::make_unique<MainContentComponent>(&bus, &view, options);
    }

    ~Rig()
    {
        joinTransport();
        controller.reset();
    }

    // What the transport does on arrival and departure.
    void plugIn(Interface& i) { i.plugInto(adapter->getModel().getSystem()); }
    void unplug(Interface& i) { i.unplugFrom(adapter->getModel().getSystem()); }
    // The interface resets: it leaves, and comes back as `after`.
    void resetsInto(Interface& before, Interface& after)
    {
        before.sim->setOnReset([this, &before, &after] {
            std::lock_guard<std::mutex> lock(m_transportMutex);
            m_transport.emplace_back([this, &before, &after] {
                unplug(before);
                plugIn(after);
            });
        });
    }
    void joinTransport()
    {
        std::lock_guard<std::mutex> lock(m_transportMutex);
        for (auto& t : m_transport)
            t.join();
        m_transport.clear();
    }

    bool pumpUntil(const std::function<bool()>& done) { return rig::pumpUntil(bus, *controller, done); }
    void deliver() { bus.deliverPendingNow(); }
    void click(Events::Event event)
    {
        bus.publish(event);
        bus.deliverPendingNow();
    }
    States::State state() const { return controller->getState(); }

    EventPublisherImpl bus;
    rig::FakeView view;
    std::shared_ptr<VelloranModelAdapter> adapter;
    std::unique_ptr<MainContentComponent> controller;

private:
    std::mutex m_transportMutex;
    std::vector<std::thread> m_transport;
};

TEST(ControllerOverTheModel, AfterTheCheckThatFollowsTheResetTheInterfaceOnScreenIsTheOneWritten)
{
    const std::string latest = FirmwareVersions().getLatestVersion(ARVO);
    const uint16_t latestBuild = uint16_t(std::stoul(latest));
    Rig r;
    ::testing::internal::CaptureStdout(); // the workers' progress lines

    // Interface A is updated: it resets and comes back with the new build.
    Interface a(11, 1040), aUpdated(11, latestBuild);
    r.plugIn(a);
    r.deliver();
    ASSERT_EQ(r.state(), States::UpdateAvailable);
    r.resetsInto(a, aUpdated);
    r.click(Events::UpdateRequested);
    ASSERT_TRUE(r.pumpUntil([&] { return r.state() == States::UpdateSucceeded; }));
    r.joinTransport();
    r.adapter->getModel().getSystem().waitForWorkers();

    // A goes; B is plugged in and shown; A comes back, behind B.
    r.unplug(aUpdated);
    r.deliver();
    ASSERT_EQ(r.state(), States::NoDevice);
    Interface b(22, 1040), aAgain(11, latestBuild);
    r.plugIn(b);
    r.deliver();
    ASSERT_EQ(r.state(), States::UpdateAvailable);
    EXPECT_EQ(r.view.last()[SubComponents::CurrentFirmwareLabel], rig::on("Current firmware version: 1040"));
    r.plugIn(aAgain);
    r.deliver();
    ASSERT_EQ(r.state(), States::UpdateAvailable);

    // "Update firmware" writes the interface on screen.
    b.sim->setOnReset([] {});
    r.click(Events::UpdateRequested);
    ASSERT_TRUE(r.pumpUntil([&] { return r.controller->getFirmwareUploaderState() == State::Resetting; }));
    r.adapter->getModel().getSystem().waitForWorkers();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(b.erased());
    EXPECT_FALSE(aAgain.erased());
}

} // namespace
