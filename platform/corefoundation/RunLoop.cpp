/*
 * Implements a thread's CoreFoundation run loop. Sources, observers and timers are added under a
 * mode name to a RunLoop. A run of that mode loops through observer notifications, due timers and
 * signalled sources, then waits on the loop's condition variable until it is woken, a timer is due
 * or the time is up. Shared fields are read and written under s_mutex, while callouts are made
 * with it let go, so each pass collects retained items under the lock and checks each one's
 * validity again before calling out. Each place an item is listed in holds one reference to it,
 * given back after the unlock through ReleaseLater.
 */
#include "platform/corefoundation/CoreFoundationObjects.h"
#include "platform/corefoundation/CoreFoundationStandIn.h"
#include "platform/corefoundation/CoreFoundationTest.h"
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using namespace CoreFoundationObjects;

namespace {

using Clock = std::chrono::steady_clock;

struct RunLoop;

// What a run loop's modes list: a source, an observer or a timer, with the places
// (run loop and mode) it has been added to.
struct Scheduled : Object {
    // order is the sort key used by collect: within a mode, lower orders are handled first.
    Scheduled(Kind k, CFIndex o) : Object(k, Lifetime::Counted), order(o) { }
    const CFIndex order;
    // Cleared by invalidation. An invalid item is not added again, collected or called, though a
    // caller's reference keeps the object alive.
    bool valid = true;
    // Each (run loop, mode) pair it is listed in; each entry holds one reference. add refuses a
    // duplicate, so a pair appears at most once.
    std::vector<std::pair<RunLoop*, std::string>> places;
};

// A callback context whose info is retained (when it has a retain) while
// the object holds it and released when the object is freed.
template<class Context> struct HeldContext {
    // A null context leaves every field zero, so there is no retain, release or info. Otherwise
    // the context is copied, and info is replaced by what retain answers.
    explicit HeldContext(const Context* c)
    {
        if (c != nullptr)
            context = *c;
        if (context.retain != nullptr)
            context.info = const_cast<void*>(context.retain(context.info));
    }
    // Releases whatever info holds at destruction. invalidateTimer nulls release first, so a
    // timer's info is not released a second time here.
    ~HeldContext()
    {
        if (context.release != nullptr)
            context.release(context.info);
    }
    HeldContext(const HeldContext&) = delete;
    HeldContext& operator=(const HeldContext&) = delete;
    Context context{};
};

// Its context's perform is what performSources calls when the source is signalled.
struct Source : Scheduled, HeldContext<CFRunLoopSourceContext> {
    Source(CFIndex order, const CFRunLoopSourceContext& c) : Scheduled(Kind::RunLoopSource, order), HeldContext(&c) { }
    // Set by CFRunLoopSourceSignal or signalAndWake. performSources clears it when it takes the
    // source, whether or not it then performs it.
    bool signalled = false;
};

struct Observer : Scheduled, HeldContext<CFRunLoopObserverContext> {
    Observer(CFOptionFlags a, bool r, CFIndex order, CFRunLoopObserverCallBack c, const CFRunLoopObserverContext* ctx)
        : Scheduled(Kind::RunLoopObserver, order), HeldContext(ctx), activities(a), repeats(r), callout(c)
    {
    }
    // A mask of CFRunLoopActivity bits: notifyObservers calls this observer only for an activity
    // whose bit is set here.
    const CFOptionFlags activities;
    // When false, its first callout invalidates it, which removes it from every place it was added
    // to.
    const bool repeats;
    const CFRunLoopObserverCallBack callout;
};

// Its context's release comes at its invalidation (which then clears it) or
// when it is freed.
struct Timer : Scheduled, HeldContext<CFRunLoopTimerContext> {
    // first is on the steady clock; CFRunLoopTimerCreate converts the absolute fire date into it.
    Timer(Clock::time_point first, CFTimeInterval i, CFIndex order, CFRunLoopTimerCallBack c,
          const CFRunLoopTimerContext* ctx)
        : Scheduled(Kind::RunLoopTimer, order), HeldContext(ctx), next(first), interval(i), callout(c)
    {
    }
    // When it is next due, on the steady clock; advanced by whole intervals after each firing.
    Clock::time_point next;
    // Seconds between firings; zero or less makes the timer one-shot, invalidated after it fires
    // once.
    const CFTimeInterval interval;
    const CFRunLoopTimerCallBack callout;
    // In its callback: neither fired again (by a nested run) nor rescheduled.
    bool firing = false;
};

// The lists keep the order items were added in; collect sorts a copy by order.
struct Mode {
    std::vector<Source*> sources;
    std::vector<Observer*> observers;
    std::vector<Timer*> timers;
};

// One (possibly nested) run of a run loop.
struct Run {
    std::string mode;
    // Set by CFRunLoopStop on the innermost run only; ends that run at the end of its pass.
    bool stopped = false;
};

struct RunLoop : Object {
    RunLoop() : Object(Kind::RunLoop, Lifetime::Uncounted) { }
    // Keyed by mode name. operator[] in add and remove creates a mode on first use, and nothing
    // erases one.
    std::map<std::string, Mode> modes;
    std::vector<Run*> runs; // innermost last
    // True only while a run is blocked on wake; CFRunLoopIsWaiting answers it.
    bool waiting = false;
    // Set by CFRunLoopWakeUp and signalAndWake. A wake that comes before the run starts to wait is
    // therefore not lost: it skips the next wait. Cleared at the end of each pass.
    bool wakeUpPending = false;
    // A timer was added: a waiting run loop looks again at when to wake.
    bool timersChanged = false;
    // Waited on under s_mutex by the run loop's runs; notified by stop, wake-up, signalAndWake and
    // a timer being added.
    std::condition_variable wake;
};

// Guards every run loop, source and observer field above. Callouts are made
// without it, and objects are released only after it is let go (a release
// may call back into another layer).
std::mutex s_mutex;

// How many of the coming CFRunLoopObserverCreate calls still answer null; counted down atomically,
// one per call.
std::atomic<unsigned> s_failObserverCreations{0};

// Makes the callouts and releases it collected when it goes out of scope:
// declared before the lock so that they come after the unlock.
struct ReleaseLater {
    ReleaseLater() = default;
    ReleaseLater(const ReleaseLater&) = delete;
    ReleaseLater& operator=(const ReleaseLater&) = delete;
    // Callouts run first, then releases. A timer's info release therefore runs while the timer
    // still holds the references that invalidateTimer queued.
    ~ReleaseLater()
    {
        for (const auto& callout : callouts)
            callout();
        for (const Object* o : objects)
            CFRelease(handleOf(o));
    }
    std::vector<std::function<void()>> callouts;
    std::vector<const Object*> objects;
};

// These four helpers turn a handle into its object, or null when the handle is null or of another
// kind, so the public functions can reject a wrong handle.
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

Timer* timerOf(CFRunLoopTimerRef t)
{
    return objectOf<Timer>(t, Kind::RunLoopTimer);
}

// Picks the mode's list by item type, so add, remove, invalidate and collect serve sources,
// observers and timers alike.
template<class T> std::vector<T*>& listOf(Mode& mode);
template<> std::vector<Source*>& listOf(Mode& mode)
{
    return mode.sources;
}
template<> std::vector<Observer*>& listOf(Mode& mode)
{
    return mode.observers;
}
template<> std::vector<Timer*>& listOf(Mode& mode)
{
    return mode.timers;
}

// Lock held.
template<class T> void add(RunLoop* loop, T* item, const std::string& mode)
{
    // Creates the mode when its name is new.
    auto& list = listOf<T>(loop->modes[mode]);
    // An invalidated item stays out, and adding the same item to the same place twice is ignored,
    // so each place takes its reference once.
    if (!item->valid || std::find(list.begin(), list.end(), item) != list.end())
        return;
    list.push_back(item);
    item->places.emplace_back(loop, mode);
    // The place's reference, given back by remove.
    CFRetain(handleOf(item));
}

// Lock held; the reference the place held goes to `later`.
template<class T> void remove(RunLoop* loop, T* item, const std::string& mode, ReleaseLater& later)
{
    // An item not listed in that place is left alone, so a second removal does nothing.
    const auto place = std::find(item->places.begin(), item->places.end(), std::make_pair(loop, mode));
    if (place == item->places.end())
        return;
    item->places.erase(place);
    auto& list = listOf<T>(loop->modes[mode]);
    // places and the mode's list are kept in step by add and remove, so the item is found here.
    list.erase(std::find(list.begin(), list.end(), item));
    // The place's reference is released when later is destroyed, after the caller's lock is let
    // go.
    later.objects.push_back(item);
}

// Lock held.
template<class T> void invalidate(T* item, ReleaseLater& later)
{
    item->valid = false;
    // Each remove erases the last place, so the loop ends once every place is gone.
    while (!item->places.empty()) {
        const auto place = item->places.back();
        remove(place.first, item, place.second, later);
    }
}

// Lock held. A timer leaves its run loop for good; its context's release
// is called after the unlock.
void invalidateTimer(Timer* timer, ReleaseLater& later)
{
    // A second invalidation does nothing, so the release callout is queued only once.
    if (!timer->valid)
        return;
    invalidate(timer, later);
    if (timer->context.release != nullptr) {
        // Queues the info's release to run after the unlock, then clears release so that
        // ~HeldContext does not call it again when the timer is freed.
        later.callouts.emplace_back([release = timer->context.release, info = timer->context.info] { release(info); });
        timer->context.release = nullptr;
    }
}

// Lock held. The sources, observers or timers of a run loop's mode that are
// wanted, retained, lowest order first.
template<class T, class Wanted> std::vector<T*> collect(RunLoop* loop, const std::string& mode, Wanted wanted)
{
    std::vector<T*> due;
    const auto m = loop->modes.find(mode);
    if (m == loop->modes.end())
        return due;
    for (T* item : listOf<T>(m->second)) {
        if (item->valid && wanted(item)) {
            // Retained so that the item outlives a removal or invalidation made during the
            // callouts, which run without the lock; the caller releases each one.
            CFRetain(handleOf(item));
            due.push_back(item);
        }
    }
    // Ties keep the list's order. Example: A (order 2), B (order 0) and C (order 2), added in that
    // order, come out as B, A, C.
    std::stable_sort(due.begin(), due.end(), [](const T* a, const T* b) { return a->order < b->order; });
    return due;
}

// Lock held.
bool modeIsEmpty(RunLoop* loop, const std::string& mode)
{
    const auto m = loop->modes.find(mode);
    // A mode with only observers counts as empty, so a run of it finishes at once.
    return m == loop->modes.end() || (m->second.sources.empty() && m->second.timers.empty());
}

// Lock held. When the mode's next timer is due; max when it has none.
Clock::time_point nextTimerFiring(RunLoop* loop, const std::string& mode)
{
    Clock::time_point next = Clock::time_point::max();
    const auto m = loop->modes.find(mode);
    if (m != loop->modes.end())
        for (const Timer* t : m->second.timers)
            if (t->valid && !t->firing)
                next = std::min(next, t->next);
    return next;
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
        // Only observers whose activities include this activity are collected.
        due = collect<Observer>(loop, mode, [activity](const Observer* o) { return (o->activities & activity) != 0; });
    }
    for (Observer* o : due) {
        bool call;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            // Checked again, because an earlier observer's callout may have invalidated this one.
            call = o->valid;
        }
        if (call) {
            o->callout(static_cast<CFRunLoopObserverRef>(const_cast<void*>(handleOf(o))), activity, o->context.info);
            // A non-repeating observer is invalidated after its callout. later is declared before
            // the lock_guard, so the place references it collects are released after the unlock.
            if (!o->repeats) {
                ReleaseLater later;
                std::lock_guard<std::mutex> lock(s_mutex);
                invalidate(o, later);
            }
        }
        // Gives back the reference collect took.
        CFRelease(handleOf(o));
    }
}

// Fires the mode's timers that are due, the earliest first.
void fireTimers(RunLoop* loop, const std::string& mode)
{
    std::vector<Timer*> due;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        const Clock::time_point now = Clock::now();
        due = collect<Timer>(loop, mode, [now](const Timer* t) { return !t->firing && t->next <= now; });
        // Sorted again by due time, so the earliest fires first whatever its order; stable_sort
        // keeps the order among timers due at the same time.
        std::stable_sort(due.begin(), due.end(), [](const Timer* a, const Timer* b) { return a->next < b->next; });
    }
    for (Timer* t : due) {
        void* info = nullptr;
        void (*releaseInfo)(const void*) = nullptr;
        bool fire;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            // Checked again: an earlier callback may have invalidated this timer, or a nested run
            // from a callback may be firing it now.
            fire = t->valid && !t->firing;
            if (fire) {
                t->firing = true;
                // The info stays alive through the callback, even when the
                // timer is invalidated meanwhile.
                info = t->context.info;
                if (t->context.retain != nullptr) {
                    info = const_cast<void*>(t->context.retain(info));
                    releaseInfo = t->context.release;
                }
            }
        }
        if (fire) {
            // Called without the lock, so the callback may add, remove or invalidate timers or
            // start a nested run.
            t->callout(static_cast<CFRunLoopTimerRef>(const_cast<void*>(handleOf(t))), info);
            if (releaseInfo != nullptr)
                releaseInfo(info);
            ReleaseLater later;
            std::lock_guard<std::mutex> lock(s_mutex);
            t->firing = false;
            // A one-shot timer, with an interval of zero or less, is invalidated after its single
            // firing.
            if (t->interval <= 0) {
                invalidateTimer(t, later);
            } else if (t->valid) {
                // The next firing on its schedule that is still to come.
                const auto step =
                    std::max(Clock::duration(1),
                             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t->interval)));
                // The step is at least one clock tick, so even a tiny interval moves next forward
                // and the division below is never by zero.
                const Clock::time_point now = Clock::now();
                // Example: interval 1 s, next 10.0, now 12.5. next becomes 11.0, which is still
                // past, so it adds ((12.5 − 11.0) / 1 + 1) = 2 whole steps, giving 13.0. Missed
                // firings are skipped, not made up.
                t->next += step;
                if (t->next <= now)
                    t->next += step * ((now - t->next) / step + 1);
            }
        }
        // Gives back the reference collect took.
        CFRelease(handleOf(t));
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
            // Cleared whether or not it is performed; a signal arriving after this point is kept
            // for the next pass.
            s->signalled = false;
        }
        // A source without a perform is consumed without counting as handled.
        if (perform && s->context.perform != nullptr) {
            s->context.perform(s->context.info);
            handled = true;
        }
        CFRelease(handleOf(s));
    }
    return handled;
}

// Performs one run of a mode and answers why it ended. It pushes a Run so that CFRunLoopStop and
// CFRunLoopCopyCurrentMode can find it, then repeats passes until a result is chosen.
CFRunLoopRunResult run(RunLoop* loop, const std::string& mode, CFTimeInterval seconds, bool returnAfterSourceHandled)
{
    // Beyond this, a run has no time limit (CFRunLoopRun asks for 1e10 s).
    constexpr CFTimeInterval UNLIMITED_SECONDS = 1e9;
    // CFRunLoopRun's 1e10 s is above UNLIMITED_SECONDS, so its run has no deadline.
    const bool limited = seconds < UNLIMITED_SECONDS;
    // A negative time counts as zero, so the run makes one pass and times out.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(limited ? std::max(seconds, 0.0) : 0));
    Run current{mode};
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        // An empty mode answers finished without Entry or Exit notifications and without pushing a
        // Run.
        if (modeIsEmpty(loop, mode))
            return kCFRunLoopRunFinished;
        // Pushed last, so a run nested from a callout is the innermost one.
        loop->runs.push_back(&current);
    }
    notifyObservers(loop, mode, kCFRunLoopEntry);
    CFRunLoopRunResult result = 0;
    // A pass runs BeforeTimers, the due timers, BeforeSources, the signalled sources, then
    // possibly a wait bracketed by BeforeWaiting and AfterWaiting.
    do {
        notifyObservers(loop, mode, kCFRunLoopBeforeTimers);
        fireTimers(loop, mode);
        notifyObservers(loop, mode, kCFRunLoopBeforeSources);
        const bool handled = performSources(loop, mode);

        std::unique_lock<std::mutex> lock(s_mutex);
        // No wait after a source was performed, nor once the time is up
        // (a run of 0 seconds makes one pass), nor when the mode has been
        // emptied (a one-shot timer's firing can do that).
        const bool poll = handled || (limited && Clock::now() >= deadline) || modeIsEmpty(loop, mode);
        // A stop, wake-up or signal already pending makes the pass skip the wait.
        if (!poll && !current.stopped && !loop->wakeUpPending && !hasSignalledSource(loop, mode)) {
            lock.unlock();
            notifyObservers(loop, mode, kCFRunLoopBeforeWaiting);
            lock.lock();
            loop->waiting = true;
            const auto woken = [&] { return current.stopped || loop->wakeUpPending || hasSignalledSource(loop, mode); };
            // changed also ends the wait when a timer is added, so the wake time can be computed
            // again.
            const auto changed = [&] { return woken() || loop->timersChanged; };
            // Until woken, a timer is due or the time is up; a timer added
            // meanwhile only moves the time to wake at.
            while (!woken()) {
                // Cleared before the wake time is computed, so a timer added after this point ends
                // the wait it is computing.
                loop->timersChanged = false;
                const Clock::time_point until =
                    std::min(limited ? deadline : Clock::time_point::max(), nextTimerFiring(loop, mode));
                // With no deadline and no timer, the wait has no time limit and ends only on a
                // wake or an added timer. A wait_until that ends without changed breaks out, so
                // the next pass fires the due timer or the run times out.
                if (until == Clock::time_point::max())
                    loop->wake.wait(lock, changed);
                else if (!loop->wake.wait_until(lock, until, changed))
                    break;
            }
            // The lock is let go around AfterWaiting, as for every other notification.
            loop->waiting = false;
            lock.unlock();
            notifyObservers(loop, mode, kCFRunLoopAfterWaiting);
            lock.lock();
        }
        // Consumed either way, so a wake-up ends at most one wait.
        loop->wakeUpPending = false;
        // Checked in this order. Example: CFRunLoopRunInMode(mode, 0, false) with nothing
        // signalled makes one pass without waiting, and the deadline has passed, so it times out.
        // A result of 0 starts another pass.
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
    // The Run pushed by this call is the innermost one again here, since a nested run pops its own
    // Run before returning.
    loop->runs.pop_back();
    return result;
}

// Adds the item to the loop's mode and retains it. A null loop or item, or a mode whose text is
// empty, is ignored.
template<class T> void addToRunLoop(CFRunLoopRef rl, T* item, CFRunLoopMode mode)
{
    RunLoop* loop = runLoopOf(rl);
    const std::string m = textOf(mode);
    if (loop == nullptr || item == nullptr || m.empty())
        return;
    std::lock_guard<std::mutex> lock(s_mutex);
    // An observer or a timer belongs to one run loop at most.
    if (!std::is_same<T, Source>::value && !item->places.empty() && item->places.front().first != loop)
        return;
    // A source may be listed in several run loops; an observer or timer may be added to other
    // modes of its first loop only.
    add(loop, item, m);
    // Wakes a waiting run so that it can wake for the new timer.
    if (std::is_same<T, Timer>::value) {
        loop->timersChanged = true;
        loop->wake.notify_all();
    }
}

// The item leaves only that mode of that loop; the place's reference is released after the unlock.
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
// emptied (its sources, observers and timers removed) and given up (freed
// unless someone retained it).
struct ThreadRunLoop {
    // Runs at thread exit because s_threadRunLoop is thread_local; a thread that never asked for
    // its run loop has nothing to do here.
    ~ThreadRunLoop()
    {
        if (loop == nullptr)
            return;
        {
            ReleaseLater later;
            std::lock_guard<std::mutex> lock(s_mutex);
            // Items are removed, not invalidated: each place's reference is released after the
            // unlock, and an item still held elsewhere stays valid.
            for (auto& m : loop->modes) {
                while (!m.second.sources.empty())
                    remove(loop, m.second.sources.back(), m.first, later);
                while (!m.second.observers.empty())
                    remove(loop, m.second.observers.back(), m.first, later);
                while (!m.second.timers.empty())
                    remove(loop, m.second.timers.back(), m.first, later);
            }
        }
        // Gives up the reference that CFRunLoopGetCurrent's new made, after the lock is let go; a
        // retain taken by another caller keeps the object.
        CFRelease(handleOf(loop));
    }
    RunLoop* loop = nullptr;
};

thread_local ThreadRunLoop s_threadRunLoop;

// A permanent string object: CFRetain and CFRelease do nothing to it, and its text is the name
// that runs and places are keyed by.
const TextObject s_defaultMode(Kind::String, Lifetime::Permanent, "kCFRunLoopDefaultMode");

} // namespace

namespace CoreFoundationStandIn {

void setObserverCreationFailures(unsigned count)
{
    s_failObserverCreations.store(count);
}

// Also sets wakeUpPending on every loop that holds the source, so a run of a mode that lacks the
// source still ends its wait for one pass.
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

// Made on first call in each thread. No lock is needed, since only the owning thread reads or
// writes its thread_local.
CFRunLoopRef CFRunLoopGetCurrent(void)
{
    if (s_threadRunLoop.loop == nullptr)
        s_threadRunLoop.loop = new RunLoop;
    return static_cast<CFRunLoopRef>(const_cast<void*>(handleOf(s_threadRunLoop.loop)));
}

// Answers the innermost run's mode as a new string with one reference for the caller, or null when
// the loop is not running.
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
    // Runs the default mode with no time limit, starting another run after any result other than
    // stopped or finished.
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

// Stops only the innermost run. A loop that is not running is left alone, so the stop is not kept
// for a later run.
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

// Sets wakeUpPending so that a wake-up sent before the run waits still skips its next wait.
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

// Only version 0 contexts are accepted; the allocator is not used. The caller gets the single
// reference the object starts with.
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext* context)
{
    if (context == nullptr || context->version != 0)
        return nullptr;
    return static_cast<CFRunLoopSourceRef>(const_cast<void*>(handleOf(new Source(order, *context))));
}

// Only marks the source; unlike signalAndWake, it notifies no waiting run loop.
void CFRunLoopSourceSignal(CFRunLoopSourceRef source)
{
    Source* s = sourceOf(source);
    if (s == nullptr)
        return;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s->valid)
        s->signalled = true;
}

// Removes the source from every place and keeps it from being added or performed again; its
// context's info is released only when the object is freed.
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source)
{
    Source* s = sourceOf(source);
    if (s == nullptr)
        return;
    ReleaseLater later;
    std::lock_guard<std::mutex> lock(s_mutex);
    invalidate(s, later);
}

// Answers null while injected failures remain or when callout is null; otherwise the caller gets
// the observer's single reference.
CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef, CFOptionFlags activities, Boolean repeats, CFIndex order,
                                             CFRunLoopObserverCallBack callout, CFRunLoopObserverContext* context)
{
    unsigned failures = s_failObserverCreations.load();
    // Takes one failure. If another thread changed the count meanwhile, compare_exchange_weak
    // reloads failures and tries again, so two callers cannot take the same failure.
    while (failures > 0 && !s_failObserverCreations.compare_exchange_weak(failures, failures - 1)) { }
    // failures is non-zero here only when this call took one of the injected failures.
    if (failures > 0 || callout == nullptr)
        return nullptr;
    const Object* o = new Observer(activities, repeats != 0, order, callout, context);
    return static_cast<CFRunLoopObserverRef>(const_cast<void*>(handleOf(o)));
}

// True only when the source is listed in that mode of that loop, as recorded in its places.
Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    RunLoop* loop = runLoopOf(rl);
    Source* s = sourceOf(source);
    if (loop == nullptr || s == nullptr)
        return false;
    const auto place = std::make_pair(loop, textOf(mode));
    std::lock_guard<std::mutex> lock(s_mutex);
    return std::find(s->places.begin(), s->places.end(), place) != s->places.end();
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void)
{
    // 1 January 2001 in seconds of the system clock's epoch (1970).
    constexpr double REFERENCE_DATE = 978307200.0;
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - REFERENCE_DATE;
}

// The flags are not used. fireDate is turned into a delay from now, clamped to between 0 and
// FAR_FUTURE_SECONDS. Example: a date 5 s in the past gives a delay of 0, so the timer is due on
// the next pass.
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval, CFOptionFlags,
                                       CFIndex order, CFRunLoopTimerCallBack callout, CFRunLoopTimerContext* context)
{
    // A date further away than this is as good as never.
    constexpr double FAR_FUTURE_SECONDS = 1e9;
    if (callout == nullptr)
        return nullptr;
    const double wait = std::min(std::max(fireDate - CFAbsoluteTimeGetCurrent(), 0.0), FAR_FUTURE_SECONDS);
    const Clock::time_point first =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
    const Object* o = new Timer(first, interval, order, callout, context);
    return static_cast<CFRunLoopTimerRef>(const_cast<void*>(handleOf(o)));
}

// Wakes a waiting run of the loop, through addToRunLoop, so that it can wake for this timer.
void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode)
{
    addToRunLoop(rl, timerOf(timer), mode);
}

// Removes the timer from its places and releases its info after the unlock; a second call does
// nothing.
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer)
{
    Timer* t = timerOf(timer);
    if (t == nullptr)
        return;
    ReleaseLater later;
    std::lock_guard<std::mutex> lock(s_mutex);
    invalidateTimer(t, later);
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer)
{
    Timer* t = timerOf(timer);
    if (t == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(s_mutex);
    return t->valid;
}

} // extern "C"
