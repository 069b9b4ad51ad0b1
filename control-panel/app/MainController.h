#pragma once

#include "control-panel/DeviceModel.h"
#include "control-panel/DeviceModelListener.h"
#include "control-panel/app/MainWindow.h"
#include "control-panel/view/DeviceView.h"
#include "control-panel/view/DeviceViewListener.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Owns the window, the device model and the device view, and keeps the view
// in step with the model on the message thread: the model's reports arrive
// on library threads (modelChanged) and are drained from its queue in one
// asynchronous update. The window shows the device view while the model has
// a device and "No Hardware Connected" otherwise.
//
// Library errors while a pick is carried out or the boxes are refreshed do
// not end the program: they are reported on standard error and the boxes
// show what the model says again.
class MainController : public DeviceModelListener, public DeviceViewListener, public juce::AsyncUpdater {
public:
    using ModelFactory = std::function<std::shared_ptr<DeviceModel>()>;

    // Shows the window, then starts the model (DeviceModel::create). When the
    // model cannot start, an "Error" alert says why and, once dismissed, the
    // constructor throws a std::runtime_error with the cause's text.
    MainController();
    explicit MainController(const ModelFactory& createModel);
    ~MainController() override;

    // Library threads.
    void modelChanged() override;

    void handleAsyncUpdate() override;
    void sampleRateSelected(const std::string& label) override;
    void bufferSizeSelected(const std::string& text) override;

    MainWindow& getWindow() { return m_window; }
    // The device view while it is shown, else null.
    DeviceView* getDeviceView() const { return m_view.get(); }

    // The start-up alert's text before the cause.
    static constexpr const char* CONNECTION_ERROR = "Error connecting to the driver: ";

private:
    void showDeviceView();
    void showNoHardware();
    void refreshSampleRates();
    void refreshBufferSizes();
    // The items of `box` from `items`, its text from `value` ("name" names
    // them in error reports).
    void refreshBox(juce::ComboBox& box, void (DeviceView::*setItems)(const std::vector<std::string>&),
                    std::vector<std::string> (DeviceModel::*items)(), std::string (DeviceModel::*value)(),
                    const std::string& name);

    std::shared_ptr<DeviceModel> m_model;
    MainWindow m_window;
    std::unique_ptr<DeviceView> m_view;

    JUCE_DECLARE_NON_COPYABLE(MainController)
};
