#pragma once

#include "gui/XEventPump.h"
#include "updater/EventPublisher.h"
#include "updater/app/MainWindow.h"
#include "updater/states/MainContentComponent.h"
#include "updater/view/MainComponentViewImpl.h"
#include "updater/view/VelloranLookAndFeel.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The firmware updater as a JUCE application: builds the event bus, the
// view, the controller and the window in that order, and takes them down in
// the reverse order. Message thread only.
//
// Quitting waits for a flash write: a quit asked for (exit button, window
// close, SIGINT or SIGTERM) while a worker of the device model erases,
// programs or resets an interface is carried out as soon as that worker has
// ended, so the device library is never shut down under a write and no flash
// is left half written.
class VelloranUpdaterApplication : public juce::JUCEApplication {
public:
    VelloranUpdaterApplication();
    // With options for the controller (a device model of its own, shorter
    // waits): for programs that run this application over a stand-in model.
    explicit VelloranUpdaterApplication(MainContentComponent::Options controllerOptions);
    ~VelloranUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    // True while a worker of the device model writes an interface's flash.
    bool flashWriteRunning() const;

private:
    // Polls for the two things that cannot act at once: a quit signal (set by
    // the signal handler, which may do nothing else) and the end of a flash
    // write that a quit is waiting for.
    class QuitRequests : public juce::Timer {
    public:
        explicit QuitRequests(VelloranUpdaterApplication& application) : m_application(application) { }
        void timerCallback() override;
        bool waitingForWrite = false;

    private:
        VelloranUpdaterApplication& m_application;
    };

    // Routes SIGINT and SIGTERM to systemRequestedQuit.
    void installQuitSignals();

    MainContentComponent::Options m_controllerOptions;
    std::unique_ptr<XEventPump> m_xEvents;
    std::unique_ptr<EventPublisherImpl> m_publisher;
    std::unique_ptr<MainComponentViewImpl> m_view;
    std::unique_ptr<MainContentComponent> m_controller;
    std::unique_ptr<MainWindow> m_mainWindow;
    VelloranLookAndFeel m_lookAndFeel;
    QuitRequests m_quitRequests{*this};
};
