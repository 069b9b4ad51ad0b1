// A scriptable driver behind the Windows layer, and the fixture of its tests.
#pragma once

#include "platform/win/Win32Test.h"
#include "tests/platform/win/NothingLeft.h"

#include <setupapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace WinTesting {

constexpr GUID CLASS_A = {0x1b2c3d4e, 0x0001, 0x4a5b, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
constexpr GUID CLASS_B = {0x1b2c3d4e, 0x0002, 0x4a5b, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x78}};

// Lists the interfaces it is given, opens the listed paths (after the open
// failures it is told of) and answers I/O controls as the test says; by
// default it keeps them pending. Like a well-behaved driver it ends a
// cancelled request and a closed session's requests with
// ERROR_OPERATION_ABORTED, unless told to ignore both.
class FakeDriver : public Win32Test::WinDriverBackend {
public:
    using Request = std::shared_ptr<Win32Test::IoRequest>;
    // Answers a request inside ioctl; returns false to keep it pending.
    using Answer = std::function<bool(const Request&)>;

    void setInterfaces(const GUID& interfaceClass, std::vector<std::string> paths)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interfaces[key(interfaceClass)] = std::move(paths);
    }
    void failOpens(std::vector<DWORD> errors)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openFailures.assign(errors.begin(), errors.end());
    }
    void answerWith(Answer answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = std::move(answer);
    }
    // Called inside ioctl before the request is answered (to race it).
    void onIoctl(std::function<void(const Request&)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }
    void ignoreCancellation()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ignoreCancellation = true;
    }

    // The requests kept pending, oldest first (ended ones are dropped).
    std::vector<Request> held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Request> pending;
        for (const auto& entry : m_held)
            if (entry.second->pending())
                pending.push_back(entry.second);
        return pending;
    }
    std::vector<std::string> opened()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_opened;
    }
    std::vector<std::uint64_t> closed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }
    int cancelCalls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cancelCalls;
    }
    // Ends every request still pending (test clean-up).
    void endAll()
    {
        for (const auto& request : held())
            request->complete(ERROR_OPERATION_ABORTED);
    }

    std::vector<std::string> interfacePaths(const GUID& interfaceClass) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_interfaces.find(key(interfaceClass));
        return found == m_interfaces.end() ? std::vector<std::string>{} : found->second;
    }

    bool open(const std::string& path, std::uint64_t& session, DWORD& error) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_openFailures.empty()) {
            error = m_openFailures.front();
            m_openFailures.pop_front();
            return false;
        }
        for (const auto& entry : m_interfaces)
            for (const auto& listed : entry.second)
                if (listed == path) {
                    m_opened.push_back(path);
                    session = ++m_lastSession;
                    return true;
                }
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }

    void ioctl(std::uint64_t session, const Request& request) override
    {
        std::function<void(const Request&)> hook;
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = m_hook;
            answer = m_answer;
        }
        if (hook)
            hook(request);
        if (answer && answer(request))
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.emplace_back(session, request);
    }

    void cancel(std::uint64_t /*session*/, const Request& request) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_cancelCalls;
            if (m_ignoreCancellation)
                return;
        }
        request->complete(ERROR_OPERATION_ABORTED);
    }

    void close(std::uint64_t session) override
    {
        std::vector<Request> ending;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed.push_back(session);
            if (m_ignoreCancellation)
                return;
            for (const auto& entry : m_held)
                if (entry.first == session)
                    ending.push_back(entry.second);
        }
        for (const auto& request : ending)
            request->complete(ERROR_OPERATION_ABORTED);
    }

private:
    static std::string key(const GUID& guid) { return std::string(reinterpret_cast<const char*>(&guid), sizeof guid); }

    std::mutex m_mutex;
    std::map<std::string, std::vector<std::string>> m_interfaces;
    std::deque<DWORD> m_openFailures;
    Answer m_answer;
    std::function<void(const Request&)> m_hook;
    bool m_ignoreCancellation = false;
    std::vector<std::pair<std::uint64_t, Request>> m_held;
    std::vector<std::string> m_opened;
    std::vector<std::uint64_t> m_closed;
    std::uint64_t m_lastSession = 0;
    int m_cancelCalls = 0;
};

// Installs a fresh FakeDriver; at the end checks that the test left nothing
// open behind and restores the real clock.
class WinStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver = std::make_shared<FakeDriver>();
        Win32Test::setDriverBackend(driver);
    }

    void TearDown() override
    {
        driver->endAll();
        Win32Test::setDriverBackend(nullptr);
        Win32Test::clearFailures();
        Win32Test::useRealClock();
        expectNothingLeftInTheWindowsLayer();
    }

    HANDLE openDevice(const char* path)
    {
        return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    }

    std::shared_ptr<FakeDriver> driver;
};

// An OVERLAPPED record with a manual-reset event of its own.
struct Overlapped {
    Overlapped() { record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(record.hEvent); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;

    OVERLAPPED record{};
};

} // namespace WinTesting
