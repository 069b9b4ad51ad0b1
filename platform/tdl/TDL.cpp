#include "platform/tdl/TDLTest.h"
#include <TDL.h>

#include <deque>
#include <mutex>

namespace {

TDL_LevelWord s_levels{0};
std::mutex s_mutex;
int s_opens = 0;
uint32_t s_levelsOnOpen = 0;
std::deque<TdlTest::Record> s_records;
constexpr size_t MAX_RECORDS = 100000;

} // namespace

std::atomic<TDL_LevelWord*> g_TDL_Std_Log_Flags{nullptr};

int TDL_OpenConnection()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_opens++ == 0)
        s_levels.store(s_levelsOnOpen);
    g_TDL_Std_Log_Flags.store(&s_levels, std::memory_order_release);
    return 0;
}

int TDL_CloseConnection()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_opens == 0)
        return -1;
    if (--s_opens == 0)
        s_levels.store(0);
    return 0;
}

int TDL_StdMsg(unsigned level, unsigned messageId, uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_records.size() >= MAX_RECORDS)
        s_records.pop_front();
    s_records.push_back({level, messageId, {a, b, c, d}});
    return 0;
}

namespace TdlTest {

int openCount()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_opens;
}

void setLevels(uint32_t levels)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_opens > 0)
        s_levels.store(levels);
}

void setLevelsOnOpen(uint32_t levels)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_levelsOnOpen = levels;
}

std::vector<Record> records()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return {s_records.begin(), s_records.end()};
}

void clearRecords()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_records.clear();
}

} // namespace TdlTest
