#include "control-panel/app/MainController.h"

#include "control-panel/view/NoHardwareConnected.h"

#include <exception>
#include <iostream>
#include <stdexcept>

namespace {

void report(const std::string& what)
{
    std::cerr << "Tollimer: " << what << std::endl;
}

// Runs `action`; an exception is reported as the failure of `what`. True
// when it succeeded.
template<typename Action> bool reportingErrors(const std::string& what, Action&& action)
{
    try {
        action();
        return true;
    } catch (const std::exception& e) {
        report("Error " + what + ": " + e.what());
    } catch (...) {
        report("Error " + what);
    }
    return false;
}

// Shows the start-up failure and waits until the user dismisses it.
void alertConnectionError(const std::string& cause)
{
    juce::AlertWindow alert("Error", juce::String(MainController::CONNECTION_ERROR) + juce::String(cause),
                            juce::MessageBoxIconType::WarningIcon);
    alert.addButton("OK", 1, juce::KeyPress(juce::KeyPress::returnKey), juce::KeyPress(juce::KeyPress::escapeKey));
    alert.runModalLoop();
}

} // namespace

MainController::MainController() : MainController(&DeviceModel::create)
{
}

MainController::MainController(const ModelFactory& createModel)
{
    try {
        m_model = createModel();
    } catch (const std::exception& e) {
        alertConnectionError(e.what());
        throw std::runtime_error(e.what());
    }
    // The mounts of the devices present were queued while the model
    // started; the first view is chosen from the model's state instead.
    m_model->clearEvents();
    m_model->addListener(this);
    if (m_model->hasDevice())
        showDeviceView();
    else
        showNoHardware();
}

MainController::~MainController()
{
    m_view.reset();
    // Then the window and the model (whose destructor shuts the library
    // down); a modelChanged during that still finds the updater alive.
}

void MainController::modelChanged()
{
    triggerAsyncUpdate();
}

// Many reports may be coalesced into one update: the whole queue is
// drained, then the window is brought to the model's state. An arrival or a
// departure shows the view the model's device list calls for (a departure of
// one of two interfaces leaves the device view, now for the other); a rate
// change refreshes both boxes (the sizes offered may depend on the rate), a
// buffer-size change the buffer-size box only.
void MainController::handleAsyncUpdate()
{
    bool devicesChanged = false;
    bool rateChanged = false;
    bool bufferSizeChanged = false;
    for (int code = m_model->nextEvent(); code != NoEvent; code = m_model->nextEvent()) {
        switch (code) {
        case DeviceArrived:
        case DeviceDeparted:
        case 4: // an arrival, though nothing queues it
            devicesChanged = true;
            break;
        case SampleRateUpdated:
            rateChanged = true;
            break;
        case BufferSizeUpdated:
            bufferSizeChanged = true;
            break;
        default:
            break;
        }
    }
    if (devicesChanged) {
        if (m_model->hasDevice())
            showDeviceView();
        else
            showNoHardware();
    } else if (rateChanged) {
        refreshSampleRates();
        refreshBufferSizes();
    } else if (bufferSizeChanged) {
        refreshBufferSizes();
    }
}

void MainController::sampleRateSelected(const std::string& label)
{
    if (!reportingErrors("setting sample rate to " + label, [&] { m_model->setSampleRate(label); })) {
        refreshSampleRates();
        refreshBufferSizes();
    }
}

// The model reports a size the device refused itself; the box then shows
// the size the device kept, as it does after any other failure.
void MainController::bufferSizeSelected(const std::string& text)
{
    bool taken = false;
    if (!reportingErrors("setting buffer size to " + text, [&] { taken = m_model->setBufferSize(text); }) || !taken)
        refreshBufferSizes();
}

void MainController::showDeviceView()
{
    auto view = std::make_unique<DeviceView>(DeviceViewConfig{true, true});
    m_view = std::move(view);
    m_window.setContentNonOwned(m_view.get(), false);
    m_view->addListener(this);
    refreshSampleRates();
    refreshBufferSizes();
}

void MainController::showNoHardware()
{
    m_window.setContentOwned(new NoHardwareConnected(), false);
    m_view.reset();
}

// A list that cannot be read is shown empty, a value that cannot be read as
// no text.
void MainController::refreshBox(juce::ComboBox& box, void (DeviceView::*setItems)(const std::vector<std::string>&),
                                std::vector<std::string> (DeviceModel::*items)(), std::string (DeviceModel::*value)(),
                                const std::string& name)
{
    std::vector<std::string> texts;
    reportingErrors("reading the " + name + "s", [&] { texts = (m_model.get()->*items)(); });
    (m_view.get()->*setItems)(texts);
    std::string text;
    reportingErrors("reading the " + name, [&] { text = (m_model.get()->*value)(); });
    box.setText(text, juce::dontSendNotification);
}

void MainController::refreshSampleRates()
{
    if (m_view)
        refreshBox(m_view->getSampleRateBox(), &DeviceView::setSampleRates, &DeviceModel::getSampleRates,
                   &DeviceModel::getSampleRate, "sample rate");
}

void MainController::refreshBufferSizes()
{
    if (m_view)
        refreshBox(m_view->getBufferSizeBox(), &DeviceView::setBufferSizes, &DeviceModel::getBufferSizes,
                   &DeviceModel::getBufferSize, "buffer size");
}
