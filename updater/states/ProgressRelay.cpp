/*
 * Writers on any thread store values and bump a generation count; the message thread's timer
 * copies them into the view's two bars only when that count has moved since the last copy.
 */
#include "updater/states/ProgressRelay.h"

#include "updater/states/ReportErrors.h"

ProgressRelay::ProgressRelay(MainComponentView* view, int refreshHz) : m_view(view)
{
    if (refreshHz > 0)
        startTimerHz(refreshHz);
}

ProgressRelay::~ProgressRelay()
{
    stopTimer();
}

void ProgressRelay::store(double sub, double main)
{
    m_subValue.store(sub);
    double previous = m_mainValue.load();
    // Raises the main value only: 0.4 arriving after 0.6 leaves 0.6. A failed exchange reloads
    // previous and retries while main is still larger.
    while (main > previous && !m_mainValue.compare_exchange_weak(previous, main)) { }
    ++m_generation;
}

void ProgressRelay::restart()
{
    m_subValue.store(0.0);
    m_mainValue.store(0.0);
    ++m_generation;
    copyToBars();
}

void ProgressRelay::copyToBars()
{
    const unsigned now = m_generation.load();
    if (now == m_copied)
        return;
    m_copied = now;
    m_view->updateProgress(m_subValue.load(), SubComponents::SubProgressBar);
    m_view->updateProgress(m_mainValue.load(), SubComponents::MainProgressBar);
}

void ProgressRelay::timerCallback()
{
    runReportingErrors("Error showing progress", [this] { copyToBars(); });
}
