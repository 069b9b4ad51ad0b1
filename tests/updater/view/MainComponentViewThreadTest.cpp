// Progress handed to the view from a worker thread: run under
// ThreadSanitizer as well, with a private X server like the other window
// tests.
#include "tests/updater/view/ViewTestSupport.h"

#include <atomic>
#include <thread>

using namespace SubComponents;

namespace {

TEST_F(ViewTest, ProgressFromAnotherThreadReachesTheBarsOnlyThroughTheMessageThread)
{
    std::thread worker([this] {
        view.updateProgress(0.25, MainProgressBar);
        view.updateProgress(0.75, SubProgressBar);
    });
    worker.join();
    // The bars' values belong to the message thread, which has not run yet.
    EXPECT_EQ(view.displayedProgress(MainProgressBar), 0.0);
    EXPECT_EQ(view.displayedProgress(SubProgressBar), 0.0);

    pumpMessages(20);
    EXPECT_EQ(view.displayedProgress(MainProgressBar), 0.25);
    EXPECT_EQ(view.displayedProgress(SubProgressBar), 0.75);
}

TEST_F(ViewTest, RisingWorkerValuesNeverShowBackwardsAndEndOnTheLast)
{
    std::atomic<bool> done{false};
    std::thread worker([this, &done] {
        for (int i = 0; i <= 2000; ++i)
            view.updateProgress(i / 2000.0, SubProgressBar);
        done = true;
    });
    double previous = 0.0;
    bool backwards = false;
    while (!done) {
        pumpMessages(1);
        const double now = view.displayedProgress(SubProgressBar);
        backwards = backwards || now < previous;
        previous = now;
    }
    worker.join();
    pumpMessages(10);
    EXPECT_FALSE(backwards);
    EXPECT_EQ(view.displayedProgress(SubProgressBar), 1.0);
}

} // namespace
