// The controller between a model of the test's own and the real window:
// which view it shows, what each queued code refreshes, how it contains the
// errors of picks and refreshes, the start-up failure alert, and the
// hand-over of a second start.
#include "control-panel/DeviceModelImpl.h"
#include "control-panel/app/InstanceHandOver.h"
#include "control-panel/app/MainController.h"
#include "control-panel/view/NoHardwareConnected.h"

#include "tests/control-panel/FakeLibrary.h"
#include "tests/control-panel/StreamCapture.h"

#include <gtest/gtest.h>

#include <deque>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

// Answers the controller from its public fields, so each test sets what the device reports and
// which calls throw, while calls, rateReads and bufferReads record what the controller asked for.
class FakeModel : public DeviceModel {
public:
    bool present = false;
    std::string rate = "48 kHz";
    Texts rates{"44.1 kHz", "48 kHz", "96 kHz"};
    std::string bufferSize = "256";
    Texts bufferSizes{"32", "64", "128", "256"};
    bool setRateFails = false;
    bool setBufferFails = false;
    bool ratesFail = false;
    // Handed out first-in first-out by nextEvent, which returns NoEvent once the queue is empty.
    std::deque<int> events;
    // Each setter appends "rate <label>" or "size <text>" before any throw, so a failed pick is
    // still recorded.
    std::vector<std::string> calls;
    // These count only the list reads getSampleRates and getBufferSizes, which tells a test which
    // box a queued code refreshed.
    int rateReads = 0;
    int bufferReads = 0;

    bool hasDevice() override { return present; }
    void setSampleRate(const std::string& label) override
    {
        calls.push_back("rate " + label);
        if (setRateFails)
            throw std::runtime_error("ioctl error: busy");
    }
    std::string getSampleRate() override { return rate; }
    Texts getSampleRates() override
    {
        // Counted before the throw, so a failed read of the rates still adds one.
        ++rateReads;
        if (ratesFail)
            throw std::runtime_error("Sample rate not implemented");
        return rates;
    }
    bool setBufferSize(const std::string& text) override
    {
        calls.push_back("size " + text);
        if (setBufferFails)
            throw std::invalid_argument("bad buffer size");
        return true;
    }
    std::string getBufferSize() override { return bufferSize; }
    Texts getBufferSizes() override
    {
        ++bufferReads;
        return bufferSizes;
    }
    int nextEvent() override
    {
        if (events.empty())
            return NoEvent;
        const int code = events.front();
        events.pop_front();
        return code;
    }
    void clearEvents() override { events.clear(); }

    // Queues codes as the library's threads would, and reports them.
    void report(std::initializer_list<int> codes, MainController& controller)
    {
        // Codes go on the queue first and modelChanged comes second. The 30 ms dispatch loop then
        // lets the update run on the message thread before the test checks the window, because
        // updates happen only in that loop.
        events.insert(events.end(), codes);
        controller.modelChanged();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(30);
    }
};

// Collects the item texts, not the shown text, in index order; an empty box gives an empty list.
Texts itemsOf(juce::ComboBox& box)
{
    Texts texts;
    for (int i = 0; i < box.getNumItems(); ++i)
        texts.push_back(box.getItemText(i).toStdString());
    return texts;
}

class ControllerTest : public ::testing::Test {
protected:
    std::unique_ptr<MainController> start()
    {
        // The lambda hands back the fixture's one shared model, so fields a test changes after
        // start() still reach the controller.
        return std::make_unique<MainController>([this] { return model; });
    }
    // Both halves must hold: there is no device view, and the window's content really is a
    // NoHardwareConnected panel.
    static bool showsNoHardware(MainController& controller)
    {
        return controller.getDeviceView() == nullptr &&
               dynamic_cast<NoHardwareConnected*>(controller.getWindow().getContentComponent()) != nullptr;
    }
    static bool showsDeviceView(MainController& controller)
    {
        // Checks that the window shows the very view the controller hands out, so a stale view
        // kept beside newer content fails.
        return controller.getDeviceView() != nullptr &&
               controller.getWindow().getContentComponent() == controller.getDeviceView();
    }

    // Each test gets a new model whose present is false, so start() alone shows the no-hardware
    // panel.
    std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
};

TEST_F(ControllerTest, TheWindowIsTheSmallFixedControlPanelWindow)
{
    auto controller = start();
    auto& window = controller->getWindow();
    EXPECT_EQ(window.getName(), "ASIO Control Panel");
    EXPECT_EQ(window.getWidth(), 280);
    EXPECT_EQ(window.getHeight(), 105);
    EXPECT_FALSE(window.isResizable());
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isUsingNativeTitleBar());
}

TEST_F(ControllerTest, WithoutADeviceNoHardwareConnectedIsShown)
{
    auto controller = start();
    EXPECT_TRUE(showsNoHardware(*controller));
    model->report({SampleRateUpdated, BufferSizeUpdated}, *controller);
    EXPECT_TRUE(showsNoHardware(*controller));
    // With no device, neither refresh code reads the device lists.
    EXPECT_EQ(model->rateReads + model->bufferReads, 0);
}

TEST_F(ControllerTest, ADevicePresentAtStartIsShownThoughItsMountWasDiscarded)
{
    model->present = true;
    // An arrival is already queued at start; the checks below expect the queue left empty and the
    // device view shown anyway, because hasDevice is true.
    model->events = {DeviceArrived};
    auto controller = start();
    ASSERT_TRUE(showsDeviceView(*controller));
    EXPECT_TRUE(model->events.empty());
    auto* view = controller->getDeviceView();
    EXPECT_EQ(itemsOf(view->getSampleRateBox()), model->rates);
    EXPECT_EQ(view->getSampleRateBox().getText(), "48 kHz");
    EXPECT_EQ(itemsOf(view->getBufferSizeBox()), model->bufferSizes);
    EXPECT_EQ(view->getBufferSizeBox().getText(), "256");
    EXPECT_EQ(view->getBounds(), controller->getWindow().getLocalBounds());
}

TEST_F(ControllerTest, ArrivalAndDepartureSwitchTheViews)
{
    auto controller = start();
    model->present = true;
    model->report({DeviceArrived}, *controller);
    ASSERT_TRUE(showsDeviceView(*controller));
    // Marks the current view, so the check after the next report can tell whether it was replaced.
    controller->getDeviceView()->setComponentID("old");
    model->report({4}, *controller);
    ASSERT_TRUE(showsDeviceView(*controller));
    EXPECT_NE(controller->getDeviceView()->getComponentID(), "old") << "an arrival shows a fresh view";
    model->present = false;
    model->report({DeviceDeparted}, *controller);
    EXPECT_TRUE(showsNoHardware(*controller));
}

TEST_F(ControllerTest, TheDepartureOfOneOfTwoDevicesKeepsTheDeviceView)
{
    model->present = true;
    auto controller = start();
    // Another device still answers hasDevice, so a departure keeps the device view and refills it
    // with the values now read, here "96 kHz".
    model->rate = "96 kHz"; // the second device's
    model->report({DeviceDeparted}, *controller);
    ASSERT_TRUE(showsDeviceView(*controller));
    EXPECT_EQ(controller->getDeviceView()->getSampleRateBox().getText(), "96 kHz");
}

TEST_F(ControllerTest, CodesQueuedTogetherEndInTheStateTheModelHas)
{
    auto controller = start();
    model->present = false;
    // Arrival then departure with present false ends on the no-hardware panel, and the reverse
    // order with present true ends on the device view: the view follows hasDevice, not the order
    // of the codes.
    model->report({DeviceArrived, DeviceDeparted}, *controller); // plugged and pulled at once
    EXPECT_TRUE(showsNoHardware(*controller));
    model->present = true;
    model->report({DeviceDeparted, DeviceArrived, SampleRateUpdated}, *controller);
    EXPECT_TRUE(showsDeviceView(*controller));
}

TEST_F(ControllerTest, ARateChangeRefreshesBothBoxesABufferSizeChangeOnlyItsOwn)
{
    model->present = true;
    auto controller = start();
    auto* view = controller->getDeviceView();
    // Baselines taken after start()'s first fill, so only the reads caused by the reports below
    // are compared.
    const int rateReads = model->rateReads, bufferReads = model->bufferReads;

    model->bufferSize = "64";
    model->rate = "96 kHz";
    // BufferSizeUpdated rereads the sizes once and leaves the rate box at "48 kHz", although the
    // model now says "96 kHz".
    model->report({BufferSizeUpdated}, *controller);
    EXPECT_EQ(view->getBufferSizeBox().getText(), "64");
    EXPECT_EQ(view->getSampleRateBox().getText(), "48 kHz");
    EXPECT_EQ(model->rateReads, rateReads);
    EXPECT_EQ(model->bufferReads, bufferReads + 1);

    model->bufferSizes = {"64", "128"};
    // SampleRateUpdated rereads the rates and also the sizes list, now {"64","128"}, and keeps the
    // same view object.
    model->report({SampleRateUpdated}, *controller);
    EXPECT_EQ(view->getSampleRateBox().getText(), "96 kHz");
    EXPECT_EQ(itemsOf(view->getBufferSizeBox()), model->bufferSizes);
    EXPECT_EQ(model->rateReads, rateReads + 1);
    EXPECT_EQ(controller->getDeviceView(), view);
}

TEST_F(ControllerTest, ManyReportsAreDrainedInOneUpdate)
{
    model->present = true;
    auto controller = start();
    // Four modelChanged calls before any dispatch; the checks below expect one update to drain all
    // four queued codes and read the rates once, despite two SampleRateUpdated codes.
    model->events = {SampleRateUpdated, BufferSizeUpdated, SampleRateUpdated, 9};
    for (int i = 0; i < 4; ++i)
        controller->modelChanged();
    const int rateReads = model->rateReads;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(30);
    EXPECT_TRUE(model->events.empty());
    EXPECT_EQ(model->rateReads, rateReads + 1);
}

TEST_F(ControllerTest, PicksAreCarriedOutAndAFailedOneShowsTheModelsValuesAgain)
{
    model->present = true;
    auto controller = start();
    auto* view = controller->getDeviceView();
    // Item IDs are 1-based, so ID 3 is "96 kHz" and size ID 1 is "32". sendNotificationSync runs
    // the pick handler before the next line.
    view->getSampleRateBox().setSelectedId(3, juce::sendNotificationSync);
    view->getBufferSizeBox().setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(model->calls, (Texts{"rate 96 kHz", "size 32"}));

    model->setRateFails = true;
    model->setBufferFails = true;
    StreamCapture err(std::cerr);
    // These failing picks are ID 1 "44.1 kHz" and ID 2 "64". Neither throws out of the box, both
    // boxes return to the model's "48 kHz" and "256", and cerr gets "Error setting … to <value>:
    // <what()>".
    EXPECT_NO_THROW(view->getSampleRateBox().setSelectedId(1, juce::sendNotificationSync));
    EXPECT_NO_THROW(view->getBufferSizeBox().setSelectedId(2, juce::sendNotificationSync));
    EXPECT_EQ(view->getSampleRateBox().getText(), "48 kHz");
    EXPECT_EQ(view->getBufferSizeBox().getText(), "256");
    EXPECT_NE(err.text().find("Error setting sample rate to 44.1 kHz: ioctl error: busy"), std::string::npos)
        << err.text();
    EXPECT_NE(err.text().find("Error setting buffer size to 64: bad buffer size"), std::string::npos) << err.text();
}

TEST_F(ControllerTest, AFailedRefreshIsReportedAndShowsWhatCouldBeRead)
{
    model->present = true;
    // Only the rates list read fails. Start must not throw, the rate box gets no items but still
    // shows getSampleRate's "48 kHz", and the sizes box is filled.
    model->ratesFail = true;
    StreamCapture err(std::cerr);
    std::unique_ptr<MainController> controller;
    ASSERT_NO_THROW(controller = start());
    auto* view = controller->getDeviceView();
    EXPECT_EQ(view->getSampleRateBox().getNumItems(), 0);
    EXPECT_EQ(view->getSampleRateBox().getText(), "48 kHz");
    EXPECT_EQ(itemsOf(view->getBufferSizeBox()), model->bufferSizes);
    EXPECT_NO_THROW(model->report({SampleRateUpdated}, *controller));
    EXPECT_NE(err.text().find("Error reading the sample rates: Sample rate not implemented"), std::string::npos);
}

// The real model over a library whose card refuses a size: the model
// reports the refusal, and the box goes back to the size the card kept. A
// size the card takes stays in the box until the card reports it.
TEST(ControllerOverTheModelTest, ASizeTheCardRefusesGivesWayToTheSizeItKept)
{
    FakeLibrary library;
    auto card = std::make_shared<FakeLibraryDevice>();
    library.present = {card};
    StreamCapture out(std::cout); // the model's console lines
    MainController controller([&] { return std::make_shared<DeviceModelImpl>(library.factory()); });
    ASSERT_NE(controller.getDeviceView(), nullptr);
    auto& box = controller.getDeviceView()->getBufferSizeBox();
    // Seven sizes from DeviceModelImpl over the library's card, with "256" shown at start.
    ASSERT_EQ(itemsOf(box), (Texts{"32", "64", "128", "256", "512", "1024", "2048"}));
    ASSERT_EQ(box.getText(), "256");

    // ID 6 is "1024": the card receives exactly that one size and the box keeps showing it.
    box.setSelectedId(6, juce::sendNotificationSync);
    EXPECT_EQ(card->bufferSizesSet, std::vector<unsigned>{1024});
    EXPECT_EQ(box.getText(), "1024");
    // Puts "256" back without a notification, so no set call reaches the card.
    box.setText("256", juce::dontSendNotification);

    card->bufferSetFails = true;
    StreamCapture err(std::cerr);
    // ID 5 is "512", which the card now refuses; the box falls back to "256" and cerr gets exactly
    // one line.
    box.setSelectedId(5, juce::sendNotificationSync);
    EXPECT_EQ(box.getText(), "256");
    EXPECT_EQ(err.text(), "Error setting buffer size to 512: ioctl error: the device did not answer\n");
}

// Dismisses the first alert that runs modally with its OK button, noting
// what it showed.
class AlertDismisser : public juce::Timer {
public:
    // Polls every 20 ms, because the alert only exists while it runs modally inside code the test
    // is waiting on.
    AlertDismisser() { startTimer(20); }
    void timerCallback() override
    {
        auto* alert = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent());
        if (alert == nullptr)
            return;
        // Stopped before anything else, so only the first alert found is read and dismissed.
        stopTimer();
        title = alert->getName().toStdString();
        // The description is the title, ". " and the message.
        message = alert->getDescription().fromFirstOccurrenceOf(". ", false, false).toStdString();
        buttons = alert->getNumButtons();
        // Clicks the child TextButton labelled "OK", which ends the modal run.
        for (auto* child : alert->getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*>(child); button && button->getButtonText() == "OK")
                button->triggerClick();
    }
    std::string title, message;
    int buttons = 0;
};

TEST_F(ControllerTest, AStartUpFailureIsShownUntilDismissedThenThrownWithItsText)
{
    // Made before the controller, so its timer is already running when the constructor shows the
    // alert.
    AlertDismisser dismisser;
    try {
        // The factory throws, so the constructor must show the alert and then throw the same text.
        // The alert's message adds the prefix "Error connecting to the driver: ".
        MainController controller([]() -> std::shared_ptr<DeviceModel> {
            throw std::runtime_error("Error creating transport manager: no driver");
        });
        // Reached only if the constructor returns normally.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error creating transport manager: no driver");
    }
    EXPECT_EQ(dismisser.title, "Error");
    EXPECT_EQ(dismisser.message, "Error connecting to the driver: Error creating transport manager: no driver");
    EXPECT_EQ(dismisser.buttons, 1);
}

TEST(InstanceHandOverTest, ASecondStartsCommandLineReachesTheRunningProgramOnTheMessageThread)
{
    // The process id in the name keeps test runs that happen at the same time from meeting each
    // other's listener.
    const std::string name = "Tollimer.test." + std::to_string(getpid());
    std::vector<juce::String> received;
    bool onMessageThread = false;
    InstanceHandOver running(name, [&](const juce::String& commandLine) {
        received.push_back(commandLine);
        onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
    });
    ASSERT_TRUE(running.listening());
    // The name is taken, so this one does not listen.
    InstanceHandOver second(name, [](const juce::String&) {});
    EXPECT_FALSE(second.listening()) << "the name is the running program's";

    // Delivery must succeed within the 1000 ms timeout.
    EXPECT_TRUE(InstanceHandOver::send(name, "--front please", std::chrono::milliseconds(1000)));
    // Waits up to 100 rounds of 20 ms for the callback, which runs only from the dispatch loop.
    for (int i = 0; i < 100 && received.empty(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    EXPECT_EQ(received, std::vector<juce::String>{"--front please"});
    EXPECT_TRUE(onMessageThread);
    // A name with no listener makes send return false within its 100 ms timeout.
    EXPECT_FALSE(InstanceHandOver::send(name + ".none", "x", std::chrono::milliseconds(100)));
}

} // namespace
