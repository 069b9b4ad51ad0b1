/*
 * Tests a Core Foundation run loop: sources, observers and timers in modes, the result of
 * CFRunLoopRunInMode, stopping, invalidation, and when callback info is released. Record collects
 * strings from callbacks on any thread under a mutex and counts release callbacks. makeSource,
 * makeObserver and makeTimer make the Record the callback info, directly or through NamedObserver
 * or CountingTimer, so each callback appends text and each release bumps the same counter. Run
 * loops run on their own threads and hand their CFRunLoopRef back through promises. The main
 * thread polls until a loop sleeps or enough events exist before acting, then compares the exact
 * event sequence and checks CoreFoundationTest::liveObjectCount to see that every created object
 * was freed.
 */
#include "platform/corefoundation/CoreFoundationTest.h"
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Upper bound on every polling loop, so a run loop that never reaches the awaited state fails the
// test instead of hanging it.
constexpr auto WAIT = std::chrono::seconds(10);

// What a source's or an observer's callbacks saw.
struct Record {
    std::mutex mutex;
    std::vector<std::string> events;
    // Shared by every source, observer and timer whose info leads to this record. It is atomic
    // because release callbacks can run on a run loop's thread while the test thread reads it.
    std::atomic<int> released{0};

    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Polls every millisecond until at least `count` events exist, not exactly that many. It
    // returns false once WAIT has passed.
    bool waitFor(size_t count)
    {
        const auto end = std::chrono::steady_clock::now() + WAIT;
        while (all().size() < count) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// CFStringGetCStringPtr may give no direct pointer even for a valid string, which shows as
// "<unreadable>".
std::string modeText(CFStringRef mode)
{
    if (mode == nullptr)
        return "<none>";
    const char* p = CFStringGetCStringPtr(mode, kCFStringEncodingUTF8);
    return p != nullptr ? p : "<unreadable>";
}

// The mode the run loop runs in now, "<none>" when it is not running.
std::string modeOf(CFRunLoopRef rl)
{
    // A Copy function, so the caller owns the mode string and must release it after converting it.
    CFStringRef mode = CFRunLoopCopyCurrentMode(rl);
    const std::string text = modeText(mode);
    if (mode != nullptr)
        CFRelease(mode);
    return text;
}

// A source that adds "perform" and the mode it runs in, or calls `perform`.
CFRunLoopSourceRef makeSource(Record* record, void (*perform)(void*) = nullptr, CFIndex order = 0)
{
    // Every release callback adds to the same counter, so tests compare totals rather than telling
    // which object was released. `order` is passed through to CFRunLoopSourceCreate.
    CFRunLoopSourceContext context{};
    context.info = record;
    context.release = [](const void* info) { static_cast<Record*>(const_cast<void*>(info))->released.fetch_add(1); };
    context.perform = perform != nullptr ? perform : [](void* info) {
        static_cast<Record*>(info)->add("perform in " + modeOf(CFRunLoopGetCurrent()));
    };
    return CFRunLoopSourceCreate(kCFAllocatorDefault, order, &context);
}

// An observer that adds `name` and the activity for each call.
struct NamedObserver {
    Record* record;
    std::string name;
};

// The text is the name followed by the activity, so "early " and BeforeSources give "early before
// sources"; a name of "" leaves the bare activity. With `repeats` false the observer is one-shot.
CFRunLoopObserverRef makeObserver(NamedObserver* named, CFOptionFlags activities, bool repeats = true,
                                  CFIndex order = 0)
{
    CFRunLoopObserverContext context{};
    context.info = named;
    context.release = [](const void* info) { static_cast<const NamedObserver*>(info)->record->released.fetch_add(1); };
    const auto callout = [](CFRunLoopObserverRef, CFRunLoopActivity activity, void* info) {
        auto* n = static_cast<NamedObserver*>(info);
        const char* what = activity == kCFRunLoopEntry           ? "entry"
                           : activity == kCFRunLoopBeforeWaiting ? "before waiting"
                           : activity == kCFRunLoopAfterWaiting  ? "after waiting"
                           : activity == kCFRunLoopExit          ? "exit"
                           : activity == kCFRunLoopBeforeSources ? "before sources"
                                                                 : "other";
        n->record->add(n->name + what);
    };
    return CFRunLoopObserverCreate(kCFAllocatorDefault, activities, repeats, order, callout, &context);
}

// Polls until the loop is asleep, so a later signal, wake-up or stop lands at a known point and
// the recorded order is deterministic.
bool waitUntilWaiting(CFRunLoopRef rl)
{
    const auto end = std::chrono::steady_clock::now() + WAIT;
    while (!CFRunLoopIsWaiting(rl)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(CoreFoundationRunLoop, AThreadsRunLoopServesItsSourcesUntilStopped)
{
    const long objectsBefore = CoreFoundationTest::liveObjectCount();
    Record record;
    NamedObserver named{&record, ""};
    CFRunLoopSourceRef source = makeSource(&record);
    CFRunLoopObserverRef observer =
        makeObserver(&named, kCFRunLoopEntry | kCFRunLoopBeforeWaiting | kCFRunLoopAfterWaiting | kCFRunLoopExit);
    std::promise<CFRunLoopRef> started;
    std::promise<void> checked;
    std::thread thread([&] {
        CFRunLoopRef rl = CFRunLoopGetCurrent();
        CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
        CFRunLoopAddObserver(rl, observer, kCFRunLoopDefaultMode);
        started.set_value(rl);
        CFRunLoopRun();
        record.add("returned");
        // Keeps the thread, and so its run loop, alive while the main thread still queries the
        // loop after CFRunLoopRun has returned.
        checked.get_future().wait(); // the run loop lives as long as its thread
    });
    CFRunLoopRef rl = started.get_future().get();
    // The loop has recorded "entry" and "before waiting" by now, so the source's perform must
    // follow a wake-up.
    ASSERT_TRUE(waitUntilWaiting(rl));
    EXPECT_EQ(modeOf(rl), "kCFRunLoopDefaultMode");

    CFRunLoopSourceSignal(source);
    // Signalling only marks the source pending; the wake-up is needed because the loop is asleep.
    CFRunLoopWakeUp(rl);
    // Five events means the loop went back to sleep after the perform: entry, before waiting,
    // after waiting, perform, before waiting. Index 3 is the perform.
    ASSERT_TRUE(record.waitFor(5));
    EXPECT_EQ(record.all()[3], "perform in kCFRunLoopDefaultMode");

    ASSERT_TRUE(waitUntilWaiting(rl));
    CFRunLoopStop(rl);
    // Stopping adds "after waiting", "exit" and then "returned", eight events in all.
    ASSERT_TRUE(record.waitFor(8));
    EXPECT_EQ(modeOf(rl), "<none>") << "not running";
    EXPECT_FALSE(CFRunLoopIsWaiting(rl));
    EXPECT_TRUE(CFRunLoopContainsSource(rl, source, kCFRunLoopDefaultMode)) << "until the thread ends";
    EXPECT_EQ(record.all(),
              (std::vector<std::string>{"entry", "before waiting", "after waiting", "perform in kCFRunLoopDefaultMode",
                                        "before waiting", "after waiting", "exit", "returned"}));
    checked.set_value();
    thread.join();

    // The run loop's references are gone with the thread, but the info is released only when the
    // last reference goes, here the caller's CFRelease, which brings the count from 0 to 2.
    EXPECT_EQ(record.released.load(), 0) << "the caller still holds them";
    CFRelease(source);
    CFRelease(observer);
    EXPECT_EQ(record.released.load(), 2) << "the thread's end gave back its run loop's references";
    EXPECT_EQ(CoreFoundationTest::liveObjectCount(), objectsBefore);
}

TEST(CoreFoundationRunLoop, RunInModeSaysWhyItReturned)
{
    const long objectsBefore = CoreFoundationTest::liveObjectCount();
    // Each case runs on a new thread, so it gets a fresh run loop that is gone before the next
    // case starts.
    struct Case {
        const char* name;
        // Prepares the thread's run loop with `source` (and the record), runs it.
        std::function<CFRunLoopRunResult(CFRunLoopSourceRef, Record&)> run;
        CFRunLoopRunResult expected;
        std::vector<std::string> events;
    };
    const auto add = [](CFRunLoopSourceRef s, CFStringRef mode) { CFRunLoopAddSource(CFRunLoopGetCurrent(), s, mode); };
    CFStringRef other = CFStringCreateWithCString(kCFAllocatorDefault, "other", kCFStringEncodingUTF8);
    const Case cases[] = {
        {"no source in the mode",
         [&](CFRunLoopSourceRef s, Record&) {
             // The default mode has no source, so the run returns Finished at once despite the 10
             // s limit.
             add(s, other);
             return CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false);
         },
         kCFRunLoopRunFinished,
         {}},
        {"no time",
         [&](CFRunLoopSourceRef s, Record&) {
             add(s, kCFRunLoopDefaultMode);
             // A source keeps the mode alive, but with no time and nothing signalled the run times
             // out without a perform.
             return CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
         },
         kCFRunLoopRunTimedOut,
         {}},
        {"a source performed, asked to return then",
         [&](CFRunLoopSourceRef s, Record&) {
             add(s, kCFRunLoopDefaultMode);
             CFRunLoopSourceSignal(s);
             // With returnAfterSourceHandled true, the run returns HandledSource right after the
             // one perform instead of waiting out the 10 s.
             return CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true);
         },
         kCFRunLoopRunHandledSource,
         {"perform in kCFRunLoopDefaultMode"}},
        {"stopped before the run: the run does not see it",
         [&](CFRunLoopSourceRef s, Record&) {
             add(s, kCFRunLoopDefaultMode);
             // The stop is not remembered for a later run, so the run lasts its full 0.05 s.
             CFRunLoopStop(CFRunLoopGetCurrent());
             return CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
         },
         kCFRunLoopRunTimedOut,
         {}},
        {"stopped from inside the run",
         [&](CFRunLoopSourceRef, Record& record) {
             // The stopper's perform replaces the default one, so it records nothing. Releasing it
             // before signalling works because the run loop holds its own reference from the add.
             CFRunLoopSourceRef stopper = makeSource(&record, [](void*) { CFRunLoopStop(CFRunLoopGetCurrent()); });
             add(stopper, kCFRunLoopDefaultMode);
             CFRelease(stopper);
             CFRunLoopSourceSignal(stopper);
             return CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false);
         },
         kCFRunLoopRunStopped,
         {}},
        {"a signalled source of another mode waits for that mode",
         [&](CFRunLoopSourceRef s, Record& record) {
             // The idle source, never signalled, keeps the default mode from being empty, so that
             // run times out rather than finishing. `s` is pending but belongs only to "other", so
             // its perform waits for the second run, after "default mode done".
             CFRunLoopSourceRef idle = makeSource(&record);
             add(idle, kCFRunLoopDefaultMode);
             CFRelease(idle);
             add(s, other);
             CFRunLoopSourceSignal(s);
             const CFRunLoopRunResult inDefault = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
             record.add("default mode done");
             return inDefault == kCFRunLoopRunTimedOut ? CFRunLoopRunInMode(other, 0, false) : inDefault;
         },
         kCFRunLoopRunTimedOut,
         {"default mode done", "perform in other"}},
    };
    for (const auto& c : cases) {
        Record record;
        CFRunLoopSourceRef source = makeSource(&record);
        CFRunLoopRunResult result = 0;
        // Joining at once ends the thread before `source` is released below.
        std::thread([&] { result = c.run(source, record); }).join();
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(record.all(), c.events) << c.name;
        CFRelease(source);
    }
    CFRelease(other);
    EXPECT_EQ(CoreFoundationTest::liveObjectCount(), objectsBefore);
}

// Observers of one activity are called in ascending `order`: once (0), early (1), late (2). The
// one-shot observer runs in the first pass only, so the second run adds just early and late.
TEST(CoreFoundationRunLoop, ObserversAreCalledInOrderAndAOneShotOnlyOnce)
{
    const long objectsBefore = CoreFoundationTest::liveObjectCount();
    Record record;
    NamedObserver late{&record, "late "}, early{&record, "early "}, once{&record, "once "};
    std::thread([&] {
        CFRunLoopRef rl = CFRunLoopGetCurrent();
        CFRunLoopSourceRef source = makeSource(&record);
        CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
        for (CFRunLoopObserverRef o : {makeObserver(&late, kCFRunLoopBeforeSources, true, 2),
                                       makeObserver(&early, kCFRunLoopBeforeSources, true, 1),
                                       makeObserver(&once, kCFRunLoopBeforeSources, false, 0)}) {
            CFRunLoopAddObserver(rl, o, kCFRunLoopDefaultMode);
            // The run loop holds its own references, so these creation references can go at once.
            CFRelease(o);
        }
        for (int i = 0; i < 2; ++i)
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
        CFRelease(source);
    }).join();
    EXPECT_EQ(record.all(),
              (std::vector<std::string>{"once before sources", "early before sources", "late before sources",
                                        "early before sources", "late before sources"}));
    // The three observers' info and the source's: the one-shot one goes at its invalidation, the
    // others when the thread and its run loop end.
    EXPECT_EQ(record.released.load(), 4) << "three observers and the source";
    EXPECT_EQ(CoreFoundationTest::liveObjectCount(), objectsBefore);
}

TEST(CoreFoundationRunLoop, AnInvalidatedSourceLeavesEveryRunLoop)
{
    Record record;
    CFRunLoopSourceRef source = makeSource(&record);
    std::vector<std::promise<CFRunLoopRef>> started(2);
    std::vector<std::thread> threads;
    for (auto& s : started) {
        threads.emplace_back([&] {
            CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
            s.set_value(CFRunLoopGetCurrent());
            CFRunLoopRun(); // returns once its only source has gone
        });
    }
    std::vector<CFRunLoopRef> loops;
    for (auto& s : started)
        loops.push_back(s.get_future().get());
    for (CFRunLoopRef rl : loops)
        ASSERT_TRUE(waitUntilWaiting(rl));
    // Invalidation removes the source from both loops, so the later signal finds nothing to
    // perform. The wake-ups let each CFRunLoopRun see its now-empty mode and return.
    CFRunLoopSourceInvalidate(source);
    CFRunLoopSourceSignal(source);
    for (CFRunLoopRef rl : loops)
        CFRunLoopWakeUp(rl);
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(record.all().empty()) << "an invalid source is never performed";
    CFRelease(source);
    EXPECT_EQ(record.released.load(), 1);
}

// A timer that adds "timer" (and its firing count) and invalidates itself at
// its `last` firing; 0 never.
struct CountingTimer {
    Record* record;
    int last = 0;
    std::atomic<int> fired{0};
};

// The fire date is absolute, now plus `fromNow`. An interval of 0 makes a one-shot timer, which
// the run loop invalidates after its firing.
CFRunLoopTimerRef makeTimer(CountingTimer* counting, CFTimeInterval fromNow, CFTimeInterval interval)
{
    CFRunLoopTimerContext context{};
    context.info = counting;
    context.release = [](const void* info) { static_cast<const CountingTimer*>(info)->record->released.fetch_add(1); };
    const auto callout = [](CFRunLoopTimerRef timer, void* info) {
        auto* c = static_cast<CountingTimer*>(info);
        const int n = ++c->fired;
        c->record->add("timer " + std::to_string(n));
        if (n == c->last)
            CFRunLoopTimerInvalidate(timer);
    };
    return CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + fromNow, interval, 0, 0, callout,
                                &context);
}

TEST(CoreFoundationRunLoop, TimersFireAtTheirTimeAndKeepTheirModeRunningUntilInvalidated)
{
    const long objectsBefore = CoreFoundationTest::liveObjectCount();
    struct Case {
        const char* name;
        CFTimeInterval interval; // 0: once
        int last;                // the firing at which the callback invalidates it
        std::vector<std::string> events;
    };
    // "once" fires at 0.05 s and is invalidated by the run loop as a one-shot. "repeating" fires
    // at about 0.05, 0.06 and 0.07 s, and its third callback invalidates it. Either way the mode
    // is then empty.
    for (const Case& c :
         {Case{"once", 0, 0, {"timer 1"}}, Case{"repeating", 0.01, 3, {"timer 1", "timer 2", "timer 3"}}}) {
        SCOPED_TRACE(c.name);
        Record record;
        CountingTimer counting{&record, c.last};
        CFRunLoopTimerRef timer = makeTimer(&counting, 0.05, c.interval);
        const auto start = std::chrono::steady_clock::now();
        CFRunLoopRunResult result = 0;
        std::thread([&] {
            CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);
            // Asked to return after a source: a firing is none.
            result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true);
        }).join();
        // The fire date was 0.05 s after creation, so the run cannot end sooner than 50 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << "not before its date";
        EXPECT_EQ(result, kCFRunLoopRunFinished) << "the timer kept the mode running until it left";
        EXPECT_EQ(record.all(), c.events);
        EXPECT_FALSE(CFRunLoopTimerIsValid(timer));
        // Invalidation already released the info once; the final CFRelease does not release it
        // again.
        EXPECT_EQ(record.released.load(), 1) << "released at its invalidation";
        CFRelease(timer);
        EXPECT_EQ(record.released.load(), 1);
    }
    EXPECT_EQ(CoreFoundationTest::liveObjectCount(), objectsBefore);
}

TEST(CoreFoundationRunLoop, ATimerAddedFromAnotherThreadFiresWithoutWakingTheRunLoopBefore)
{
    const long objectsBefore = CoreFoundationTest::liveObjectCount();
    Record record;
    NamedObserver named{&record, ""};
    // `last` defaults to 0 and the interval below is 0, so this is a one-shot that never
    // invalidates itself.
    CountingTimer counting{&record};
    // Without a source the mode would be empty and the run would return at once instead of
    // sleeping.
    CFRunLoopSourceRef idle = makeSource(&record);
    CFRunLoopObserverRef observer = makeObserver(&named, kCFRunLoopBeforeWaiting | kCFRunLoopAfterWaiting);
    std::promise<CFRunLoopRef> started;
    std::thread thread([&] {
        CFRunLoopAddSource(CFRunLoopGetCurrent(), idle, kCFRunLoopDefaultMode);
        CFRunLoopAddObserver(CFRunLoopGetCurrent(), observer, kCFRunLoopDefaultMode);
        started.set_value(CFRunLoopGetCurrent());
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false);
    });
    CFRunLoopRef rl = started.get_future().get();
    ASSERT_TRUE(waitUntilWaiting(rl));
    CFRunLoopTimerRef timer = makeTimer(&counting, 0.05, 0);
    CFRunLoopAddTimer(rl, timer, kCFRunLoopDefaultMode);
    // The loop was asleep before the timer was added, and the first three events show it slept,
    // woke and then fired.
    EXPECT_TRUE(record.waitFor(3));
    // Ends the 10 s run early. The comparison looks only at the first three events because more
    // may follow before the stop lands.
    CFRunLoopStop(rl);
    thread.join();
    const auto events = record.all();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
              (std::vector<std::string>{"before waiting", "after waiting", "timer 1"}));
    CFRelease(timer);
    CFRelease(idle);
    CFRelease(observer);
    EXPECT_EQ(CoreFoundationTest::liveObjectCount(), objectsBefore);
}

TEST(CoreFoundationRunLoop, AnInvalidatedTimerNeverFires)
{
    Record record;
    CountingTimer counting{&record};
    CFRunLoopSourceRef idle = makeSource(&record);
    CFRunLoopTimerRef timer = makeTimer(&counting, 0.02, 0.01);
    std::promise<void> added, invalidated;
    std::thread thread([&] {
        CFRunLoopAddSource(CFRunLoopGetCurrent(), idle, kCFRunLoopDefaultMode);
        CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);
        added.set_value();
        // Holds the run back until the timer is invalidated, so it cannot fire early.
        invalidated.get_future().wait();
        // Well past its date.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, false);
    });
    added.get_future().wait();
    CFRunLoopTimerInvalidate(timer);
    // The release callback runs inside the invalidation call, before the run loop has run at all.
    EXPECT_EQ(record.released.load(), 1) << "its info given back at once";
    invalidated.set_value();
    thread.join();
    EXPECT_TRUE(record.all().empty());
    EXPECT_FALSE(CFRunLoopTimerIsValid(timer));
    // Nor can it be added again: the mode stays empty.
    CFRunLoopRunResult again = 0;
    std::thread([&] {
        CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);
        // The idle source belonged to the finished thread's loop and the invalid timer is not
        // added, so this new loop's mode is empty and the run finishes at once.
        again = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false);
    }).join();
    EXPECT_EQ(again, kCFRunLoopRunFinished);
    CFRelease(timer);
    CFRelease(idle);
    EXPECT_EQ(record.released.load(), 2) << "and the source's";
}

TEST(CoreFoundationRunLoop, ObserverCreationCanBeMadeToFail)
{
    Record record;
    NamedObserver named{&record, ""};
    // Only the next observer creation fails, returning null.
    CoreFoundationTest::failObserverCreations(1);
    EXPECT_EQ(makeObserver(&named, kCFRunLoopEntry), nullptr);
    CFRunLoopObserverRef observer = makeObserver(&named, kCFRunLoopEntry);
    EXPECT_NE(observer, nullptr) << "only the next one fails";
    CFRelease(observer);
}

} // namespace
