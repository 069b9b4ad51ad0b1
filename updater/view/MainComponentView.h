#pragma once

#include "updater/view/GuiDefs.h"
#include "updater/view/SubComponents.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>

class EventPublisher;

// The window's content as the controller sees it: it applies whole screens,
// takes progress values and switches between the small and the large window.
class MainComponentView : public juce::Component {
public:
    // The concrete view (MainComponentViewImpl); its buttons publish on
    // `publisher`, which must outlive it.
    static std::unique_ptr<MainComponentView> create(EventPublisher* publisher);

    ~MainComponentView() override = default;

    // Message thread. Shows, hides, places and relabels every widget; each
    // text producer of the screen is called once. Throws std::out_of_range
    // when the screen lacks a widget (the widgets before it are updated).
    virtual void updateView(std::map<SubComponents::SubComponent, SubComponents::UiState> screen) = 0;

    // Any thread. `value` is 0.0 to 1.0; `bar` is MainProgressBar or
    // SubProgressBar, anything else throws std::out_of_range. Values written
    // from other threads reach the bar on the message thread shortly after.
    virtual void updateProgress(double value, SubComponents::SubComponent bar) = 0;

    // Message thread. 400 x 315 and 400 x 260; no widget moves.
    virtual void makeWindowLarge() = 0;
    virtual void makeWindowSmall() = 0;
};
