// A trace call races the logger's open and close: the call reads the
// enabled-levels pointer and word while another thread sets them. Run under
// ThreadSanitizer, a plain read of either shows up here.
#include "pal/Trace.h"
#include "platform/tdl/TDLTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(Trace, CallOnAnotherThreadWhileTheConnectionOpensAndCloses)
{
    TdlTest::setLevelsOnOpen(Pal::TRACE_ERROR);
    TdlTest::clearRecords();
    std::atomic<bool> stop{false};
    std::thread tracer([&stop] {
        while (!stop.load())
            Pal::trace(Pal::TRACE_ERROR, Pal::TRACE_FILE_SYSTEM, 7);
    });
    // The first open also sets the pointer, which starts out null.
    for (int i = 0; i < 2000; ++i) {
        TDL_OpenConnection();
        std::this_thread::yield();
        TDL_CloseConnection();
    }
    stop = true;
    tracer.join();
    TdlTest::setLevelsOnOpen(0);

    for (const TdlTest::Record& record : TdlTest::records())
        EXPECT_EQ(record.messageId, 0xFA0007u);
    TdlTest::clearRecords();
    Pal::trace(Pal::TRACE_ERROR, Pal::TRACE_FILE_SYSTEM, 7);
    EXPECT_TRUE(TdlTest::records().empty()); // closed: nothing is enabled
}

} // namespace
