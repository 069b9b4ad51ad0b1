#include "platform/corefoundation/CoreFoundationObjects.h"
#include "platform/corefoundation/CoreFoundationStandIn.h"
#include "platform/corefoundation/CoreFoundationTest.h"
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using namespace CoreFoundationObjects;

namespace {

struct RunLoop;

// What a run loop's modes list: a source or an observer, with the places
// (run loop and mode) it has been added to.
struct Scheduled : Object {
    Scheduled(Kind k, CFIndex o) : Object(k, Lifetime::Counted), order(o) { }
    const CFIndex order;
    bool valid = true;
    std::vector<std::pair<RunLoop*, std::string>> places;
};

struct Source : Scheduled {
    Source(CFIndex order, const CFRunLoopSourceContext& c) : Scheduled(Kind::RunLoopSource, order), context(c)
    {
        if (context.retain != nullptr)
            context.info = const_cast<void*>(context.retain(context.info));
    }
    ~Source() override
    {
        if (context.release != nullptr)
            context.release(context.info);
    }
    CFRunLoopSourceContext context;
    bool signalled = false;
};

struct Observer : Scheduled {
    Observer(CFOptionFlags a, bool r, CFIndex order, CFRunLoopObserverCallBack c, const CFRunLoopObserverContext* ctx)
        : Scheduled(Kind::RunLoopObserver, order), activities(a), repeats(r), callout(c)
    {
        if (ctx != nullptr)
            context = *ctx;
        if (context.retain != nullptr)
            context.info = const_cast<void*>(context.retain(context.info));
    }
    ~Observer() override
    {
        if (context.release != nullptr)
            context.release(context.info);
    }
    const CFOptionFlags activities;
    const bool repeats;
    const CFRunLoopObserverCallBack callout;
    CFRunLoopObserverContext context{};
};

struct Mode {
    std::vector<Source*> sources;
    std::vector<Observer*> observers;
};

// One (possibly nested) run of a run loop.
struct Run {
    std::string mode;
    bool stopped = false;
};

struct RunLoop : Object {
    RunLoop() : Object(Kind::RunLoop, Lifetime::Uncounted) { }
    std::map<std::string, Mode> modes;
    std::vector<Run*> runs; // innermost last
    bool waiting = false;
    bool wakeUpPending = false;
    std::condition_variable wake;
};

// Guards every run loop, source and observer field above. Callouts are made
// without it, and objects are released only after it is let go (a release
// may call back into another layer).
std::mutex s_mutex;

std::atomic<unsigned> s_failObserverCreations{0};

// Releases what it collected when it goes out of scope: declared before the
// lock so that the releases come after the unlock.
struct ReleaseLater {
    ReleaseLater() = default;
    ReleaseLater(const ReleaseLater&) = delete;
    ReleaseLater& operator=(const ReleaseLater&) = delete;
    ~ReleaseLater()
    {
        for (const Object* o : objects)
            CFRelease(handleOf(o));
    }
    std::vector<const Object*> objects;
};

RunLoop* runLoopOf(CFRunLoopRef rl)
{
    return objectOf<RunLoop>(rl, Kind::RunLoop);
}

Source* sourceOf(CFRunLoopSourceRef s)
{
    return objectOf<Source>(s, Kind::RunLoopSource);
}

Observer* observerOf(CFRunLoopObserverRef o)
{
    return objectOf<Observer>(o, Kind::RunLoopObserver);
}

template<class T> std::vector<T*>& listOf(Mode& mode);
template<> std::vector<Source*>& listOf(Mode& mode)
{
    return mode.sources;
}
template<> std::vector<Observer*>& listOf(Mode& mode)
{
    return mode.observers;
}

// Lock held.
template<class T> void add(RunLoop* loop, T* item, const std::string& mode)
{
    auto& list = listOf<T>(loop->modes[mode]);
    if (!item->valid || std::find(list.begin(), list.end(), item) != list.end())
        return;
    list.push_back(item);
    item->places.emplace_back(loop, mode);
    CFRetain(handleOf(item));
}

// Lock held; the reference the place held goes to `later`.
template<class T> void remove(RunLoop* loop, T* item, const std::string& mode, ReleaseLater& later)
{
    const auto place = std::find(item->places.begin(), item->places.end(), std::make_pair(loop, mode));
    if (place == item->places.end())
        return;
    item->places.erase(place);
    auto& list = listOf<T>(loop->modes[mode]);
    list.erase(std::find(list.begin(), list.end(), item));
    later.objects.push_back(item);
}

// Lock held.
template<class T> void invalidate(T* item, ReleaseLater& later)
{
    item->valid = false;
    while (!item->places.empty()) {
        const auto place = item->places.back();
        remove(place.first, item, place.second, later);
    }
}

// Lock held. The sources or observers of a run loop's mode that are
// wanted, retained, lowest order first.
template<class T, class Wanted> std::vector<T*> collect(RunLoop* loop, const std::string& mode, Wanted wanted)
{
    std::vector<T*> due;
    const auto m = loop->modes.find(mode);
    if (m == loop->modes.end())
        return due;
    for (T* item : listOf<T>(m->second)) {
        if (item->valid && wanted(item)) {
            CFRetain(handleOf(item));
            due.push_back(item);
        }
    }
    std::stable_sort(due.begin(), due.end(), [](const T* a, const T* b) { return a->order < b->order; });
    return due;
}

// Lock held.
bool modeIsEmpty(RunLoop* loop, const std::string& mode)
{
    const auto m = loop->modes.find(mode);
    return m == loop->modes.end() || m->second.sources.empty();
}

// Lock held.
bool hasSignalledSource(RunLoop* loop, const std::string& mode)
{
    const auto m = loop->modes.find(mode);
    if (m == loop->modes.end())
        return false;
    return std::any_of(m->second.sources.begin(), m->second.sources.end(),
                       [](const Source* s) { return s->signalled; });
}

void notifyObservers(RunLoop* loop, const std::string& mode, CFRunLoopActivity activity)
{
    std::vector<Observer*> due;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        due = collect<Observer>(loop, mode, [activity](const Observer* o) { return (o->activities & activity) != 0; });
    }
    for (Observer* o : due) {
        bool call;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            call = o->valid;
        }
        if (call) {
            o->callout(static_cast<CFRunLoopObserverRef>(const_cast<void*>(handleOf(o))), activity, o->context.info);
            if (!o->repeats) {
                ReleaseLater later;
                std::lock_guard<std::mutex> lock(s_mutex);
                invalidate(o, later);
            }
        }
        CFRelease(handleOf(o));
    }
}

// Performs the signalled sources of the mode; true when there was one.
bool performSources(RunLoop* loop, const std::string& mode)
{
    std::vector<Source*> due;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        due = collect<Source>(loop, mode, [](const Source* s) { return s->signalled; });
    }
    bool handled = false;
    for (Source* s : due) {
        bool perform;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            perform = s->valid && s->signalled;
            s->signalled = false;
        }
        if (perform && s->context.perform != nullptr) {
            s->context.perform(s->context.info);
            handled = true;
        }
        CFRelease(handleOf(s));
    }
    return handled;
}

CFRunLoopRunResult run(RunLoop* loop, const std::string& mode, CFTimeInterval seconds, bool returnAfterSourceHandled)
{
    using Clock = std::chrono::steady_clock;
    // Beyond this, a run has no time limit (CFRunLoopRun asks for 1e10 s).
    constexpr CFTimeInterval UNLIMITED_SECONDS = 1e9;
    const bool limited = seconds < UNLIMITED_SECONDS;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(limited ? std::max(seconds, 0.0) : 0));
    Run current{mode};
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (modeIsEmpty(loop, mode))
            return kCFRunLoopRunFinished;
        loop->runs.push_back(&current);
    }
    notifyObservers(loop, mode, kCFRunLoopEntry);
    CFRunLoopRunResult result = 0;
    do {
        notifyObservers(loop, mode, kCFRunLoopBeforeTimers);
        notifyObservers(loop, mode, kCFRunLoopBeforeSources);
        const bool handled = performSources(loop, mode);

        std::unique_lock<std::mutex> lock(s_mutex);
        // No wait after a source was performed, nor once the time is up
        // (a run of 0 seconds makes one pass).
        const bool poll = handled || (limited && Clock::now() >= deadline);
        if (!poll && !current.stopped && !loop->wakeUpPending && !hasSignalledSource(loop, mode)) {
            lock.unlock();
            notifyObservers(loop, mode, kCFRunLoopBeforeWaiting);
            lock.lock();
            loop->waiting = true;
            const auto woken = [&] { return current.stopped || loop->wakeUpPending || hasSignalledSource(loop, mode); };
            if (limited)
                loop->wake.wait_until(lock, deadline, woken);
            else
                loop->wake.wait(lock, woken);
            loop->waiting = false;
            lock.unlock();
            notifyObservers(loop, mode, kCFRunLoopAfterWaiting);
            lock.lock();
        }
        loop->wakeUpPending = false;
        if (handled && returnAfterSourceHandled)
            result = kCFRunLoopRunHandledSource;
        else if (limited && Clock::now() >= deadline)
            result = kCFRunLoopRunTimedOut;
        else if (current.stopped)
            result = kCFRunLoopRunStopped;
        else if (modeIsEmpty(loop, mode))
            result = kCFRunLoopRunFinished;
    } while (result == 0);
    notifyObservers(loop, mode, kCFRunLoopExit);
    std::lock_guard<std::mutex> lock(s_mutex);
    loop->runs.pop_back();
    return result;
}

template<class T> void addToRunLoop(CFRunLoopRef rl, T* item, CFRunLoopMode mode)
{
    RunLoop* loop = runLoopOf(rl);
    const std::string m = textOf(mode);
    if (loop == nullptr || item == nullptr || m.empty())
        return;
    std::lock_guard<std::mutex> lock(s_mutex);
    // An observer belongs to one run loop at most.
    if (std::is_same<T, Observer>::value && !item->places.empty() && item->places.front().first != loop)
        return;
    add(loop, item, m);
}

template<class T> void removeFromRunLoop(CFRunLoopRef rl, T* item, CFRunLoopMode mode)
{
    RunLoop* loop = runLoopOf(rl);
    if (loop == nullptr || item == nullptr)
        return;
    ReleaseLater later;
    std::lock_guard<std::mutex> lock(s_mutex);
    remove(loop, item, textOf(mode), later);
}

// The calling thread's run loop: made on first use, and when the thread ends
// emptied and given up (freed unless someone retained it).
struct ThreadRunLoop {
    ~ThreadRunLoop()
    {
        if (loop == nullptr)
            return;
        {
            ReleaseLater later;
            std::lock_guard<std::mutex> lock(s_mutex);
            for (auto& m : loop->modes) {
                while (!m.second.sources.empty())
                    remove(loop, m.second.sources.back(), m.first, later);
                while (!m.second.observers.empty())
                    remove(loop, m.second.observers.back(), m.first, later);
            }
        }
        CFRelease(handleOf(loop));
    }
    RunLoop* loop = nullptr;
};

thread_local ThreadRunLoop s_threadRunLoop;

const TextObject s_defaultMode(Kind::String, Lifetime::Permanent, "kCFRunLoopDefaultMode");

} // namespace

namespace CoreFoundationStandIn {

void setObserverCreationFailures(unsigned count)
{
    s_failObserverCreations.store(count);
}

void signalAndWake(CFRunLoopSourceRef source)
{
    Source* s = sourceOf(source);
    if (s == nullptr)
        return;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s->valid)
        return;
    s->signalled = true;
    for (const auto& place : s->places) {
        place.first->wakeUpPending = true;
        place.first->wake.notify_all();
    }
}

} // namespace CoreFoundationStandIn

extern "C" {

const CFRunLoopMode kCFRunLoopDefaultMode = static_cast<CFStringRef>(handleOf(&s_defaultMode));

CFRunLoopRef CFRunLoopGetCurrent(void)
{
    if (s_threadRunLoop.loop == nullptr)
        s_threadRunLoop.loop = new RunLoop;
    return static_cast<CFRunLoopRef>(const_cast<void*>(handleOf(s_threadRunLoop.loop)));
}

CFRunLoopMode CFRunLoopCopyCurrentMode(CFRunLoopRef rl)
{
    RunLoop* loop = runLoopOf(rl);
    if (loop == nullptr)
        return nullptr;
    std::string mode;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (loop->runs.empty())
            return nullptr;
        mode = loop->runs.back()->mode;
    }
    return CFStringCreateWithCString(kCFAllocatorDefault, mode.c_str(), kCFStringEncodingUTF8);
}

void CFRunLoopRun(void)
{
    RunLoop* loop = runLoopOf(CFRunLoopGetCurrent());
    const std::string mode = textOf(kCFRunLoopDefaultMode);
    CFRunLoopRunResult result;
    do {
        result = run(loop, mode, 1e10, false);
    } while (result != kCFRunLoopRunStopped && result != kCFRunLoopRunFinished);
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled)
{
    return run(runLoopOf(CFRunLoopGetCurrent()), textOf(mode), seconds, returnAfterSourceHandled);
}

void CFRunLoopStop(CFRunLoopRef rl)
{
    RunLoop* loop = runLoopOf(rl);
    if (loop == nullptr)
        return;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (loop->runs.empty())
        return;
    loop->runs.back()->stopped = true;
    loop->wake.notify_all();
}

void CFRunLoopWakeUp(CFRunLoopRef rl)
{
    RunLoop* loop = runLoopOf(rl);
    if (loop == nullptr)
        return;
    std::lock_guard<std::mutex> lock(s_mutex);
    loop->wakeUpPending = true;
    loop->wake.notify_all();
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef rl)
{
    RunLoop* loop = runLoopOf(rl);
    if (loop == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(s_mutex);
    return loop->waiting;
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    addToRunLoop(rl, sourceOf(source), mode);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    removeFromRunLoop(rl, sourceOf(source), mode);
}

void CFRunLoopAddObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFRunLoopMode mode)
{
    addToRunLoop(rl, observerOf(observer), mode);
}

void CFRunLoopRemoveObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFRunLoopMode mode)
{
    removeFromRunLoop(rl, observerOf(observer), mode);
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext* context)
{
    if (context == nullptr || context->version != 0)
        return nullptr;
    return static_cast<CFRunLoopSourceRef>(const_cast<void*>(handleOf(new Source(order, *context))));
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source)
{
    Source* s = sourceOf(source);
    if (s == nullptr)
        return;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s->valid)
        s->signalled = true;
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source)
{
    Source* s = sourceOf(source);
    if (s == nullptr)
        return;
    ReleaseLater later;
    std::lock_guard<std::mutex> lock(s_mutex);
    invalidate(s, later);
}

CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef, CFOptionFlags activities, Boolean repeats, CFIndex order,
                                             CFRunLoopObserverCallBack callout, CFRunLoopObserverContext* context)
{
    unsigned failures = s_failObserverCreations.load();
    while (failures > 0 && !s_failObserverCreations.compare_exchange_weak(failures, failures - 1)) { }
    if (failures > 0 || callout == nullptr)
        return nullptr;
    const Object* o = new Observer(activities, repeats != 0, order, callout, context);
    return static_cast<CFRunLoopObserverRef>(const_cast<void*>(handleOf(o)));
}

} // extern "C"
