/*
 * Creates one widget per entry of SubComponents::AllElements and applies whole screens to them.
 * updateView sets visibility, picks one of the GuiDefs rectangles by boundsIndex, and sets label
 * or button text. Each progress value is kept twice: m_latestProgress holds the newest value
 * written from any thread, and m_progressValues holds the doubles the progress bars read. The
 * message thread copies the first into the second, either at once or through an async update.
 * Button clicks are matched back to their widget and published as events.
 */
#include "updater/view/MainComponentViewImpl.h"

#include "updater/EventPublisher.h"

#include <stdexcept>

using SubComponents::SubComponent;

namespace {

// Throws std::out_of_range for a widget that has no entry in firmwareUpdaterBounds, so every
// element needs one.
const std::vector<GuiDefs::FirmwareUpdate::Bounds>& alternativesOf(SubComponent which)
{
    return GuiDefs::FirmwareUpdate::firmwareUpdaterBounds.at(which);
}

} // namespace

std::unique_ptr<MainComponentView> MainComponentView::create(EventPublisher* publisher)
{
    return std::make_unique<MainComponentViewImpl>(publisher);
}

MainComponentViewImpl::MainComponentViewImpl(EventPublisher* publisher) : m_publisher(publisher)
{
    setSize(GuiDefs::FirmwareUpdate::width, GuiDefs::FirmwareUpdate::height);

    // Each widget starts hidden (addChildComponent) at its first rectangle and stays that way
    // until the first updateView.
    for (const auto& [which, kind] : SubComponents::AllElements) {
        std::shared_ptr<juce::Component> widget;
        switch (kind) {
        case SubComponents::Label: {
            auto label = std::make_shared<juce::Label>(juce::String(), juce::String());
            label->setJustificationType(juce::Justification::centred);
            widget = label;
            break;
        }
        case SubComponents::TextButton: {
            auto button = std::make_shared<juce::TextButton>();
            button->addListener(this);
            widget = button;
            break;
        }
        case SubComponents::ProgressBar: {
            // The bar reads this double by reference, so the entry must stay in place for the
            // bar's whole life.
            auto& value = m_progressValues.emplace(which, 0.0).first->second;
            m_latestProgress.try_emplace(which, 0.0);
            widget = std::make_shared<juce::ProgressBar>(value);
            break;
        }
        }
        m_components.emplace(which, widget);
        addChildComponent(widget.get());
        widget->setBounds(alternativesOf(which).front().toRectangle());
    }

    // Overrides the centred justification set in the loop above, for this one label only.
    auto* version = static_cast<juce::Label*>(m_components.at(SubComponents::VersionLabel).get());
    version->setJustificationType(juce::Justification::bottomRight);
    version->setFont(juce::Font(12.0f));
}

MainComponentViewImpl::~MainComponentViewImpl()
{
    // Drops an update queued by a worker-thread updateProgress, so handleAsyncUpdate cannot run
    // after destruction.
    cancelPendingUpdate();
    for (auto& entry : m_components)
        removeChildComponent(entry.second.get());
}

void MainComponentViewImpl::updateView(std::map<SubComponent, SubComponents::UiState> screen)
{
    for (auto& [which, widget] : m_components) {
        // at() throws when the screen lacks a widget, and widgets earlier in m_components' order
        // have already been changed by then.
        const SubComponents::UiState state = screen.at(which);
        widget->setVisible(state.visible);

        const auto& alternatives = alternativesOf(which);
        // An out-of-range index falls back to the first rectangle. Example: ExitButton has three
        // rectangles, so boundsIndex 3 places it at closeButton_bounds.
        const auto index = state.boundsIndex < alternatives.size() ? state.boundsIndex : 0u;
        widget->setBounds(alternatives[index].toRectangle());

        // Progress bars match neither cast and get no text.
        if (auto* label = dynamic_cast<juce::Label*>(widget.get()))
            label->setText(state.text ? state.text() : juce::String(), juce::dontSendNotification);
        else if (auto* button = dynamic_cast<juce::TextButton*>(widget.get()))
            button->setButtonText(state.text ? state.text() : juce::String());
    }
}

void MainComponentViewImpl::updateProgress(double value, SubComponent bar)
{
    // The newest value is stored first, so a burst of worker reports collapses into one async
    // update that copies only the latest value of each bar.
    auto& latest = m_latestProgress.at(bar); // throws for a widget that is not a bar
    latest.store(value);
    if (juce::MessageManager::existsAndIsCurrentThread())
        m_progressValues.at(bar) = latest.load();
    else
        triggerAsyncUpdate();
}

void MainComponentViewImpl::handleAsyncUpdate()
{
    copyProgressToBars();
}

void MainComponentViewImpl::copyProgressToBars()
{
    // Copies every bar, not only the one whose report queued the update.
    for (auto& entry : m_latestProgress)
        m_progressValues.at(entry.first) = entry.second.load();
}

double MainComponentViewImpl::displayedProgress(SubComponent bar) const
{
    return m_progressValues.at(bar);
}

juce::Component* MainComponentViewImpl::getWidget(SubComponent which) const
{
    // Returns nullptr for an unknown widget, unlike the at() lookups elsewhere, which throw.
    auto found = m_components.find(which);
    return found == m_components.end() ? nullptr : found->second.get();
}

void MainComponentViewImpl::makeWindowLarge()
{
    setSize(GuiDefs::FirmwareUpdate::width, GuiDefs::FirmwareUpdate::tallHeight);
}

void MainComponentViewImpl::makeWindowSmall()
{
    setSize(GuiDefs::FirmwareUpdate::width, GuiDefs::FirmwareUpdate::height);
}

// The window's background colour shows through.
void MainComponentViewImpl::paint(juce::Graphics&)
{
}

// Every position comes from updateView.
void MainComponentViewImpl::resized()
{
}

void MainComponentViewImpl::buttonClicked(juce::Button* button)
{
    // Finds the clicked widget by pointer, and the first match ends the search.
    for (const auto& [which, widget] : m_components) {
        if (widget.get() != button)
            continue;

        switch (which) {
        case SubComponents::UpdateButton:
            m_publisher->publish(Events::UpdateRequested);
            break;
        case SubComponents::PowerOptimisationButton:
            // Only the enabling text asks for confirmation. With any other text, the toggle is
            // published at once.
            if (button->getButtonText() == ENABLE_POWER_OPTIMISATION_TEXT) {
                // Becomes null if the view is deleted during the dialog's nested loop, which is
                // checked before `this` is used again.
                juce::Component::SafePointer<MainComponentViewImpl> self(this);
                const bool confirmed = confirmPowerOptimisation();
                // The dialog runs a nested loop in which screens may change
                // (the interface unplugged, the mode switched). Confirming
                // only counts if the button still offers to enable.
                if (self == nullptr || !confirmed)
                    return;
                if (button->isVisible() && button->getButtonText() == ENABLE_POWER_OPTIMISATION_TEXT)
                    m_publisher->publish(Events::PowerModeToggleRequested);
            } else {
                m_publisher->publish(Events::PowerModeToggleRequested);
            }
            break;
        // Every other button, the exit button among them, asks to exit.
        default:
            m_publisher->publish(Events::ExitRequested);
            break;
        }
        return;
    }
}

bool MainComponentViewImpl::confirmPowerOptimisation()
{
#if JUCE_MODAL_LOOPS_PERMITTED
    juce::AlertWindow alert(CONFIRMATION_TITLE, CONFIRMATION_MESSAGE, juce::MessageBoxIconType::QuestionIcon, nullptr);
    alert.addButton("OK", 1, juce::KeyPress(juce::KeyPress::returnKey, 0, 0));
    alert.addButton("Cancel", 0, juce::KeyPress(juce::KeyPress::escapeKey, 0, 0));

    // Declared after the window so that it goes first.
    juce::HyperlinkButton link("here", juce::URL(SUPPORT_PAGE_ADDRESS));
    alert.addAndMakeVisible(link);
    link.setBounds(397, 53, 50, 22);

    // OK returns 1 and so yields true. Cancel and Escape return 0.
    return alert.runModalLoop() != 0;
#else
#error "The confirmation dialog needs JUCE_MODAL_LOOPS_PERMITTED=1"
#endif
}
