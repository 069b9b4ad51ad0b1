#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

// A thread that runs its CoreFoundation run loop until it is stopped, as a
// program's run-loop thread does, and runs work inside that run on request.
class RunLoopThread {
public:
    RunLoopThread()
    {
        m_thread = std::thread([this] { threadMain(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_started.wait(lock, [this] { return m_runLoop != nullptr; });
    }

    ~RunLoopThread() { stop(); }

    RunLoopThread(const RunLoopThread&) = delete;
    RunLoopThread& operator=(const RunLoopThread&) = delete;

    CFRunLoopRef runLoop() const { return m_runLoop; }
    std::thread::id id() const { return m_thread.get_id(); }

    // Runs `work` on the thread, inside its run loop's run, and waits for it;
    // an exception it throws is thrown here. The work is performed after the
    // other sources of the same pass, so every source that was signalled
    // before the call has been performed once when it returns.
    void call(const std::function<void()>& work)
    {
        std::promise<void> done;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_work.emplace_back([&] {
                try {
                    work();
                    done.set_value();
                } catch (...) {
                    done.set_exception(std::current_exception());
                }
            });
        }
        CFRunLoopSourceSignal(m_source);
        CFRunLoopWakeUp(m_runLoop);
        done.get_future().get();
    }

    // Stops the run loop from inside its run and waits for the thread to end
    // (which releases its run loop). Safe to repeat.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        call([] { CFRunLoopStop(CFRunLoopGetCurrent()); });
        m_thread.join();
    }

private:
    void threadMain()
    {
        CFRunLoopSourceContext context{};
        context.info = this;
        context.perform = [](void* info) { static_cast<RunLoopThread*>(info)->performWork(); };
        m_source = CFRunLoopSourceCreate(kCFAllocatorDefault, std::numeric_limits<CFIndex>::max(), &context);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), m_source, kCFRunLoopDefaultMode);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_runLoop = CFRunLoopGetCurrent();
        }
        m_started.notify_all();
        CFRunLoopRun();
        CFRunLoopSourceInvalidate(m_source);
        CFRelease(m_source);
    }

    void performWork()
    {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            work.swap(m_work);
        }
        for (const auto& w : work)
            w();
    }

    std::mutex m_mutex;
    std::condition_variable m_started;
    std::deque<std::function<void()>> m_work;
    CFRunLoopRef m_runLoop = nullptr;
    CFRunLoopSourceRef m_source = nullptr;
    std::thread m_thread;
};
