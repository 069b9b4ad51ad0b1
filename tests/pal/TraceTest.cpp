#include "pal/Trace.h"
#include "platform/tdl/TDLTest.h"

#include <gtest/gtest.h>

namespace {

TEST(Trace, SendsOnlyEnabledLevelsWithFileCodeAndPoint)
{
    TDL_OpenConnection();
    TdlTest::setLevels(Pal::TRACE_ERROR | Pal::TRACE_INFO);
    TdlTest::clearRecords();

    Pal::trace(Pal::TRACE_ERROR, Pal::TRACE_FILE_USB_DEVICE, 0x123, 1, 2, 3, 4);
    Pal::trace(Pal::TRACE_WARNING, Pal::TRACE_FILE_USB_DEVICE, 0x124);
    Pal::trace(Pal::TRACE_FUNCTION, Pal::TRACE_FILE_USB_DEVICE, 0x125);
    Pal::trace(Pal::TRACE_INFO, Pal::TRACE_FILE_DICE_ROOT_DRIVER, 0xFFF, 0xFFFFFFFFFFFFFFFFull);

    const auto records = TdlTest::records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Pal::TRACE_ERROR);
    EXPECT_EQ(records[0].messageId, 0xFA4123u);
    EXPECT_EQ(records[0].args[3], 4u);
    EXPECT_EQ(records[1].messageId, 0xFB2FFFu);
    EXPECT_EQ(records[1].args[0], 0xFFFFFFFFFFFFFFFFull);

    // After the last close no level is enabled any more.
    TDL_CloseConnection();
    TdlTest::clearRecords();
    Pal::trace(Pal::TRACE_ERROR, Pal::TRACE_FILE_SYSTEM, 1);
    EXPECT_TRUE(TdlTest::records().empty());
}

TEST(Trace, MessageIdKeepsTwelveBitsOfEach)
{
    EXPECT_EQ(Pal::traceMessageId(0xFA6, 0x001), 0xFA6001u);
    EXPECT_EQ(Pal::traceMessageId(0x1FA6, 0x1001), 0xFA6001u);
}

} // namespace

namespace {

// Each test case runs in a process of its own, so here no connection has
// ever been opened and the levels word does not exist yet.
TEST(Trace, WithoutAConnectionNothingIsSent)
{
    ASSERT_EQ(__atomic_load_n(&g_TDL_Std_Log_Flags, __ATOMIC_ACQUIRE), nullptr);
    TdlTest::clearRecords();
    Pal::trace(Pal::TRACE_ERROR, Pal::TRACE_FILE_SYSTEM, 1, 1, 2, 3, 4);
    EXPECT_TRUE(TdlTest::records().empty());
}

} // namespace
