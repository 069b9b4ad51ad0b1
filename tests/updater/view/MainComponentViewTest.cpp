/*
 * Exercises MainComponentViewImpl through its public calls: the starting layout, screens applied
 * with updateView, window resizing, label styling, progress updates, and button clicks that
 * publish events, some only after a confirmation dialog. Each test gets a fresh view from the
 * ViewTest fixture, wired to a bus that records what is published. Screens are built from
 * hiddenScreen(), with the widgets under test overridden by shown(). The table-driven tests run
 * their cases in order on one view, so each case must undo whatever the one before it left.
 * Dialogs are answered by a timer that looks for the modal AlertWindow while the test pumps
 * messages.
 */
#include "tests/updater/view/ViewTestSupport.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

using namespace SubComponents;

namespace {

juce::Rectangle<int> rect(int x, int y, int w, int h)
{
    return {x, y, w, h};
}

TEST_F(ViewTest, StartsSmallWithAllWidgetsHiddenInCreationOrder)
{
    // A new view is 400 x 260, the small size; makeWindowLarge raises only the height, to 315.
    EXPECT_EQ(view.getWidth(), 400);
    EXPECT_EQ(view.getHeight(), 260);
    // One child per widget. The loop below reads AllElements by the same index, so child i must be
    // the i-th element.
    ASSERT_EQ(view.getNumChildComponents(), 11);
    for (int i = 0; i < 11; ++i) {
        const auto which = AllElements[static_cast<size_t>(i)].first;
        SCOPED_TRACE(static_cast<int>(which));
        // Stacked in creation order: the power button before the exit button.
        EXPECT_EQ(view.getChildComponent(i), view.getWidget(which));
        EXPECT_FALSE(view.getWidget(which)->isVisible());
        // Before any screen is applied, each widget sits at the first alternative (index 0) of its
        // bounds list.
        EXPECT_EQ(view.getWidget(which)->getBounds(),
                  GuiDefs::FirmwareUpdate::firmwareUpdaterBounds.at(which).front().toRectangle());
    }
    // The power button and the exit button are checked by index as well, because their order in
    // the stack is part of what this test pins.
    EXPECT_EQ(view.getChildComponent(8), view.getWidget(PowerOptimisationButton));
    EXPECT_EQ(view.getChildComponent(9), view.getWidget(ExitButton));
    // The two bars must really be juce::ProgressBar, since the progress calls and later casts
    // depend on that.
    EXPECT_NE(dynamic_cast<juce::ProgressBar*>(view.getWidget(MainProgressBar)), nullptr);
    EXPECT_NE(dynamic_cast<juce::ProgressBar*>(view.getWidget(SubProgressBar)), nullptr);
}

// What one screen shows: every visible widget with its text and rectangle;
// all other widgets must be hidden (and labels and buttons empty).
struct Shown {
    // Widget this case shows; every widget not listed must end up hidden.
    SubComponent widget;
    juce::String text;
    // Which alternative rectangle in the widget's bounds list to use; an index past the end falls
    // back to index 0, as the last case shows.
    uint32_t boundsIndex;
    // The rectangle the index must produce, written out so that the test does not repeat the
    // view's lookup.
    juce::Rectangle<int> expected;
};
struct ScreenCase {
    std::string name;
    // True calls makeWindowLarge before the screen is applied; false calls makeWindowSmall.
    bool large;
    std::vector<Shown> shown;
};

// In the order a run of the program can show them, so that each screen is
// applied over the one before and must leave nothing of it behind.
const std::vector<ScreenCase> SCREEN_CASES = {
    {"NoDevice",
     false,
     {{ConnectedLabel, "No Velloran connected", 0, rect(50, 15, 300, 50)},
      {ExitButton, "Exit", 0, rect(125, 185, 150, 35)},
      {VersionLabel, "1.4.0", 0, rect(100, 225, 300, 35)}}},
    {"UpdateAvailablePower (large)",
     true,
     {{ConnectedLabel, "Velloran Brevic connected", 0, rect(50, 15, 300, 50)},
      {CurrentFirmwareLabel, "Current firmware version: 1.0", 0, rect(50, 65, 300, 50)},
      {LatestFirmwareLabel, "Latest available firmware: 2.0", 0, rect(50, 115, 300, 50)},
      {UpdateButton, "Update firmware", 0, rect(33, 185, 150, 35)},
      {ExitButton, "Exit", 2, rect(216, 212, 150, 35)},
      {PowerOptimisationButton, "Enable Power Optimisation", 0, rect(33, 240, 150, 35)},
      {VersionLabel, "1.4.0", 1, rect(100, 280, 300, 35)}}},
    {"UpdateAvailable (small)",
     false,
     {{ConnectedLabel, "Velloran Brevic connected", 0, rect(50, 15, 300, 50)},
      {CurrentFirmwareLabel, "Current firmware version: 1.0", 0, rect(50, 65, 300, 50)},
      {LatestFirmwareLabel, "Latest available firmware: 2.0", 0, rect(50, 115, 300, 50)},
      {UpdateButton, "Update firmware", 0, rect(33, 185, 150, 35)},
      {ExitButton, "Exit", 1, rect(216, 185, 150, 35)},
      {VersionLabel, "1.4.0", 0, rect(100, 225, 300, 35)}}},
    {"progress",
     false,
     {{ConnectedLabel, "Velloran Brevic connected", 0, rect(50, 15, 300, 50)},
      {SubProgressLabel, "Erasing old firmware", 0, rect(50, 65, 300, 35)},
      {SubProgressBar, "", 0, rect(50, 100, 300, 25)},
      {MainProgressLabel, "Firmware update progress", 0, rect(50, 150, 300, 35)},
      {MainProgressBar, "", 0, rect(50, 185, 300, 25)},
      {VersionLabel, "1.4.0", 0, rect(100, 225, 300, 35)}}},
    {"UpToDatePower: power button in the update button's place",
     false,
     {{ConnectedLabel, "Velloran Brevic connected", 0, rect(50, 15, 300, 50)},
      {CurrentFirmwareLabel, "Current firmware version: 2.0", 0, rect(50, 65, 300, 50)},
      {LatestFirmwareLabel, "Firmware is up to date", 0, rect(50, 115, 300, 50)},
      {ExitButton, "Exit", 1, rect(216, 185, 150, 35)},
      {PowerOptimisationButton, "Disable Power Optimisation", 1, rect(33, 185, 150, 35)},
      {VersionLabel, "1.4.0", 0, rect(100, 225, 300, 35)}}},
    {"indices past the alternatives fall back to the first",
     true,
     {{ConnectedLabel, "Velloran disconnected", 3, rect(50, 15, 300, 50)},
      {ExitButton, "Exit", 7, rect(125, 185, 150, 35)},
      {PowerOptimisationButton, "Enable Power Optimisation", 2, rect(33, 240, 150, 35)},
      {VersionLabel, "1.4.0", 2, rect(100, 225, 300, 35)}}},
};

TEST_F(ViewTest, EachScreenShowsItsWidgetsTextsAndRectangles)
{
    for (const auto& c : SCREEN_CASES) {
        SCOPED_TRACE(c.name);
        // Every case starts from all widgets hidden, so anything the previous case showed has to
        // be hidden again by this updateView.
        auto screen = hiddenScreen();
        for (const auto& s : c.shown)
            screen[s.widget] = shown(s.text, s.boundsIndex);

        // The size is set before updateView; the height check below then shows that applying a
        // screen leaves the window size alone.
        if (c.large)
            view.makeWindowLarge();
        else
            view.makeWindowSmall();
        view.updateView(screen);

        EXPECT_EQ(view.getWidth(), 400);
        // For example, "UpdateAvailablePower (large)" gives 315, and every other case except the
        // last gives 260.
        EXPECT_EQ(view.getHeight(), c.large ? 315 : 260);

        for (const auto& element : AllElements) {
            const auto which = element.first;
            SCOPED_TRACE(static_cast<int>(which));
            auto* widget = view.getWidget(which);
            // Linear search of the case's list; a null result means the widget must be hidden.
            const Shown* expected = nullptr;
            for (const auto& s : c.shown)
                if (s.widget == which)
                    expected = &s;

            EXPECT_EQ(widget->isVisible(), expected != nullptr);
            // Hidden widgets still get their producer's text, which hiddenScreen makes empty, so
            // text left over from an earlier screen fails here.
            const juce::String text = expected ? expected->text : juce::String();
            if (auto* l = dynamic_cast<juce::Label*>(widget)) {
                EXPECT_EQ(l->getText(), text);
            }
            if (auto* b = dynamic_cast<juce::TextButton*>(widget)) {
                EXPECT_EQ(b->getButtonText(), text);
            }
            // Bounds are compared only for shown widgets; hidden ones may keep any rectangle.
            if (expected) {
                EXPECT_EQ(widget->getBounds(), expected->expected);
            }
        }
    }
}

TEST_F(ViewTest, WindowSizeOperationsMoveNoWidget)
{
    auto screen = hiddenScreen();
    // Index 2 of the exit button is (216, 212), the position it takes in the large layout.
    screen[ExitButton] = shown("Exit", 2);
    view.updateView(screen);
    // Resizing after the screen is applied must change only the view's height. The exit button
    // keeps the rectangle from index 2 even after returning to the small size.
    view.makeWindowLarge();
    EXPECT_EQ(view.getBounds().getHeight(), 315);
    view.makeWindowSmall();
    EXPECT_EQ(view.getBounds().getHeight(), 260);
    EXPECT_EQ(button(ExitButton).getBounds(), rect(216, 212, 150, 35));
}

TEST_F(ViewTest, LabelsAreCentredAndTheVersionLabelSitsBottomRightInTwelvePixels)
{
    EXPECT_EQ(label(ConnectedLabel).getJustificationType(), juce::Justification(juce::Justification::centred));
    EXPECT_EQ(label(VersionLabel).getJustificationType(), juce::Justification(juce::Justification::bottomRight));
    EXPECT_FLOAT_EQ(label(VersionLabel).getFont().getHeight(), 12.0f);
}

TEST_F(ViewTest, EveryProducerRunsOncePerApplicationSoTextsFollowTheModel)
{
    std::map<SubComponent, int> calls;
    int mode = 0;
    auto screen = hiddenScreen();
    // Every producer is replaced by one that counts its calls and reads mode by reference. This
    // tells whether the view calls the producer on each application or keeps a string from an
    // earlier one.
    for (auto& entry : screen) {
        const auto which = entry.first;
        entry.second.text = [&calls, &mode, which] {
            ++calls[which];
            return juce::String(mode == 0 ? "Enable Power Optimisation" : "Disable Power Optimisation");
        };
    }
    // Only the power button is visible, yet the hidden widgets' producers are counted too.
    screen[PowerOptimisationButton].visible = true;

    view.updateView(screen);
    mode = 1;
    view.updateView(screen);

    for (const auto& element : AllElements) {
        SCOPED_TRACE(static_cast<int>(element.first));
        // Two applications give two calls for each label and button, whether hidden or not.
        // Progress-bar elements never have their text producer called.
        EXPECT_EQ(calls[element.first], element.second == SubComponents::ProgressBar ? 0 : 2);
    }
    // The second application ran with mode 1, so the shown text comes from that call, not the
    // first.
    EXPECT_EQ(button(PowerOptimisationButton).getButtonText(), "Disable Power Optimisation");
}

TEST_F(ViewTest, AScreenMissingAWidgetStopsThereWithOutOfRange)
{
    auto screen = hiddenScreen();
    screen[ConnectedLabel] = shown("No Velloran connected");
    screen[LatestFirmwareLabel] = shown("Firmware is up to date");
    // A screen must hold every widget; here one entry in the middle of the set is removed.
    screen.erase(CurrentFirmwareLabel);

    // Widgets are applied one at a time. ConnectedLabel, which comes before the missing entry, has
    // already changed. LatestFirmwareLabel, after it, keeps its starting hidden, empty state, and
    // nothing is rolled back.
    EXPECT_THROW(view.updateView(screen), std::out_of_range);
    EXPECT_TRUE(label(ConnectedLabel).isVisible());
    EXPECT_EQ(label(ConnectedLabel).getText(), "No Velloran connected");
    EXPECT_FALSE(label(LatestFirmwareLabel).isVisible());
    EXPECT_EQ(label(LatestFirmwareLabel).getText(), "");
}

// ---- progress -----------------------------------------------------------------

TEST_F(ViewTest, ProgressOnTheMessageThreadTakesEffectAtOnce)
{
    // The tests run on JUCE's message thread, so the value is read back without pumping any
    // messages.
    view.updateProgress(0.9, MainProgressBar);
    view.updateProgress(0.4, SubProgressBar);
    EXPECT_EQ(view.displayedProgress(MainProgressBar), 0.9);
    EXPECT_EQ(view.displayedProgress(SubProgressBar), 0.4);
}

TEST_F(ViewTest, ProgressForAWidgetThatIsNotABarIsRefused)
{
    view.updateProgress(0.5, MainProgressBar);
    // Both a widget that is not a bar and a value outside the enum throw straight away.
    EXPECT_THROW(view.updateProgress(0.7, UpdateButton), std::out_of_range);
    EXPECT_THROW(view.updateProgress(0.7, static_cast<SubComponent>(42)), std::out_of_range);
    // Pumping afterwards proves that neither refused call queued anything that later changes a
    // bar. Main stays at 0.5 and Sub at its starting 0.0.
    pumpMessages(10);
    EXPECT_EQ(view.displayedProgress(MainProgressBar), 0.5);
    EXPECT_EQ(view.displayedProgress(SubProgressBar), 0.0);
}

// ---- clicks and the confirmation dialog ---------------------------------------

enum class DialogAnswer {
    None, // no dialog expected
    Ok,
    ReturnKey,
    Cancel,
    EscapeKey,
    OkAfterModeChanged, // the screen underneath changes before OK
    // Before OK is pressed, a screen with every widget hidden is applied.
    OkAfterButtonHidden,
};

// Waits for the modal dialog inside its nested loop, notes what it shows and
// answers it. Gives up (cancelling) after a few seconds so a fault cannot hang
// the test run.
class DialogOperator : private juce::Timer {
public:
    // The 10 ms timer starts at once, so it is already running when the click opens the dialog.
    DialogOperator(DialogAnswer answer, std::function<void()> beforeAnswer)
        : m_answer(answer), m_beforeAnswer(std::move(beforeAnswer))
    {
        startTimer(10);
    }
    ~DialogOperator() override { stopTimer(); }

    bool sawDialog = false;
    bool gaveUp = false;
    juce::String title;
    int numButtons = 0;
    juce::StringArray buttonTexts;
    juce::String linkText, linkAddress;
    juce::Rectangle<int> linkBounds;
    bool linkVisible = false;

private:
    void timerCallback() override
    {
        // Polls for the modal component; anything that is not an AlertWindow counts as no dialog.
        auto* alert = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent());
        if (alert == nullptr) {
            // After 300 ticks of about 10 ms, roughly three seconds, polling stops, so a dialog
            // that never appears leaves sawDialog false.
            if (++m_ticks > 300)
                stopTimer();
            return;
        }
        // Stopped first so the dialog is read and answered only once.
        stopTimer();
        sawDialog = true;
        title = alert->getName();
        numButtons = alert->getNumButtons();
        // Records the link and the text buttons so tests can check the dialog's contents after it
        // closes.
        for (auto* child : alert->getChildren()) {
            if (auto* link = dynamic_cast<juce::HyperlinkButton*>(child)) {
                linkText = link->getButtonText();
                linkAddress = link->getURL().toString(false);
                linkBounds = link->getBounds();
                linkVisible = link->isVisible();
            } else if (auto* b = dynamic_cast<juce::TextButton*>(child)) {
                buttonTexts.add(b->getButtonText());
            }
        }

        // Runs while the dialog is still open, so the screen can change underneath it before the
        // answer.
        if (m_beforeAnswer)
            m_beforeAnswer();
        // keyPressed is called through a Component reference, where it is public.
        juce::Component& asComponent = *alert;
        switch (m_answer) {
        case DialogAnswer::None:
            // No dialog was expected; closing it with result 0 keeps the run going, and gaveUp
            // makes the test fail.
            gaveUp = true;
            alert->exitModalState(0);
            break;
        case DialogAnswer::Ok:
        case DialogAnswer::OkAfterModeChanged:
        case DialogAnswer::OkAfterButtonHidden:
            // Presses the button whose text is "OK", as a user click would.
            alert->triggerButtonClick("OK");
            break;
        case DialogAnswer::ReturnKey:
            asComponent.keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
            break;
        case DialogAnswer::Cancel:
            alert->triggerButtonClick("Cancel");
            break;
        case DialogAnswer::EscapeKey:
            asComponent.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
            break;
        }
    }

    DialogAnswer m_answer;
    std::function<void()> m_beforeAnswer;
    int m_ticks = 0;
};

struct ClickCase {
    std::string name;
    SubComponent widget;
    juce::String text;
    DialogAnswer answer;
    std::vector<Events::Event> expected;
};

// Only the exact text "Enable Power Optimisation" asks for confirmation; the lower-case variant
// publishes straight away. Cancel or Escape publish nothing. So does OK after the button has
// changed to Disable or has been hidden, so the button's state is checked again once the dialog
// closes.
const std::vector<ClickCase> CLICK_CASES = {
    {"update", UpdateButton, "Update firmware", DialogAnswer::None, {Events::UpdateRequested}},
    {"exit", ExitButton, "Exit", DialogAnswer::None, {Events::ExitRequested}},
    {"disable needs no confirmation",
     PowerOptimisationButton,
     "Disable Power Optimisation",
     DialogAnswer::None,
     {Events::PowerModeToggleRequested}},
    {"enable text compared exactly",
     PowerOptimisationButton,
     "enable power optimisation",
     DialogAnswer::None,
     {Events::PowerModeToggleRequested}},
    {"enable, OK",
     PowerOptimisationButton,
     "Enable Power Optimisation",
     DialogAnswer::Ok,
     {Events::PowerModeToggleRequested}},
    {"enable, return key",
     PowerOptimisationButton,
     "Enable Power Optimisation",
     DialogAnswer::ReturnKey,
     {Events::PowerModeToggleRequested}},
    {"enable, Cancel", PowerOptimisationButton, "Enable Power Optimisation", DialogAnswer::Cancel, {}},
    {"enable, escape key", PowerOptimisationButton, "Enable Power Optimisation", DialogAnswer::EscapeKey, {}},
    {"enable, OK after the mode changed underneath",
     PowerOptimisationButton,
     "Enable Power Optimisation",
     DialogAnswer::OkAfterModeChanged,
     {}},
    {"enable, OK after the button went away",
     PowerOptimisationButton,
     "Enable Power Optimisation",
     DialogAnswer::OkAfterButtonHidden,
     {}},
};

TEST_F(ViewTest, ClicksPublishTheirEventsOnce)
{
    for (const auto& c : CLICK_CASES) {
        SCOPED_TRACE(c.name);
        // The bus lives for the whole test, so events from the previous case are cleared first.
        bus.events.clear();
        auto screen = hiddenScreen();
        screen[c.widget] = shown(c.text);
        view.updateView(screen);

        std::function<void()> beforeAnswer;
        if (c.answer == DialogAnswer::OkAfterModeChanged) {
            beforeAnswer = [this] {
                auto changed = hiddenScreen();
                changed[PowerOptimisationButton] = shown("Disable Power Optimisation");
                view.updateView(changed);
            };
        } else if (c.answer == DialogAnswer::OkAfterButtonHidden) {
            beforeAnswer = [this] { view.updateView(hiddenScreen()); };
        }

        // Built before the click so that its timer is ticking when the dialog's modal loop starts.
        DialogOperator dialog(c.answer, beforeAnswer);
        // triggerClick posts the click; pumpMessages then runs it, together with any dialog it
        // opens, before the checks.
        button(c.widget).triggerClick();
        pumpMessages(100);

        EXPECT_EQ(dialog.sawDialog, c.answer != DialogAnswer::None);
        EXPECT_FALSE(dialog.gaveUp);
        // Every path must close the dialog so that no modal state leaks into the next case.
        EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), nullptr);
        EXPECT_EQ(bus.events, c.expected);
    }
}

TEST_F(ViewTest, TheConfirmationDialogAsksWithOkCancelAndASupportLink)
{
    auto screen = hiddenScreen();
    screen[PowerOptimisationButton] = shown("Enable Power Optimisation");
    view.updateView(screen);

    // Cancel is used so the dialog publishes nothing; the last check relies on that.
    DialogOperator dialog(DialogAnswer::Cancel, {});
    button(PowerOptimisationButton).triggerClick();
    pumpMessages(100);

    ASSERT_TRUE(dialog.sawDialog);
    EXPECT_EQ(dialog.title, "Are you sure?");
    EXPECT_EQ(dialog.numButtons, 2);
    EXPECT_EQ(dialog.buttonTexts, juce::StringArray({"OK", "Cancel"}));
    EXPECT_EQ(dialog.linkText, "here");
    EXPECT_TRUE(juce::URL::isProbablyAWebsiteURL(dialog.linkAddress)) << dialog.linkAddress;
    EXPECT_EQ(dialog.linkAddress, MainComponentViewImpl::SUPPORT_PAGE_ADDRESS);
    // A fixed rectangle inside the dialog, which lines up with the gap in the message text checked
    // below.
    EXPECT_EQ(dialog.linkBounds, rect(397, 53, 50, 22));
    EXPECT_TRUE(dialog.linkVisible);
    // The link is laid over the nine blanks after "click".
    EXPECT_NE(juce::String(MainComponentViewImpl::CONFIRMATION_MESSAGE).indexOf("Please click         for more"), -1);
    EXPECT_TRUE(bus.events.empty());
}

} // namespace
