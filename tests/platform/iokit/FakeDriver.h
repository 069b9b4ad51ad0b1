// A driver behind the IOKit layer for the layer's own tests: records what
// reaches it and answers as the test says.
#pragma once

#include "platform/iokit/IOKitTest.h"
#include <IOKit/IOKitLib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Each newUserClient makes a Session that logs method calls, port registrations and closes. The
// answer callback and the open and port results are set on the driver and shared by all its
// sessions.
class FakeDriver : public IOKitTest::ServiceBackend {
public:
    // One method call as it reached the driver.
    struct MethodCall {
        uint32_t selector;
        std::vector<uint64_t> scalars;
        std::vector<uint8_t> structure;
        uint32_t scalarRoom;
        // scalarRoom and structRoom are the output capacities the caller offered, recorded before
        // the answer can change them.
        size_t structRoom;
    };

    class Session : public IOKitTest::UserClient {
    public:
        Session(FakeDriver& driver, std::shared_ptr<IOKitTest::AsyncResultSender> s)
            : sender(std::move(s)), m_driver(driver)
        {
        }

        // What the layer gave the session to send asynchronous results with.
        const std::shared_ptr<IOKitTest::AsyncResultSender> sender;

        // Records the call and copies the answer while holding the driver's mutex, then runs the
        // answer unlocked. An answer may therefore call back into the driver without deadlocking
        // on the non-recursive mutex. With no answer, both output sizes become zero, meaning
        // nothing was written.
        IOReturn externalMethod(uint32_t selector, IOKitTest::MethodArguments& a) override
        {
            std::function<IOReturn(uint32_t, IOKitTest::MethodArguments&)> answer;
            {
                std::lock_guard<std::mutex> lock(m_driver.m_mutex);
                // structInput may be null when structInputSize is 0, and the copied range is then
                // empty.
                const auto* bytes = static_cast<const uint8_t*>(a.structInput);
                m_calls.push_back({selector, std::vector<uint64_t>(a.scalarInput, a.scalarInput + a.scalarInputCount),
                                   std::vector<uint8_t>(bytes, bytes + a.structInputSize), a.scalarOutputCount,
                                   a.structOutputSize});
                answer = m_driver.m_answer;
            }
            if (!answer) {
                a.scalarOutputCount = 0;
                a.structOutputSize = 0;
                return kIOReturnSuccess;
            }
            return answer(selector, a);
        }

        // The port is recorded even when m_portResult reports failure, so tests see every attempt,
        // refused ones included.
        IOReturn registerNotificationPort(mach_port_t port, uint32_t, uintptr_t) override
        {
            std::lock_guard<std::mutex> lock(m_driver.m_mutex);
            m_ports.push_back(port);
            return m_driver.m_portResult;
        }

        void clientClose() override
        {
            std::lock_guard<std::mutex> lock(m_driver.m_mutex);
            // Counts each close. Tests compare this with 1 to show a session is not closed twice.
            ++m_closes;
        }

        std::vector<MethodCall> calls() const
        {
            std::lock_guard<std::mutex> lock(m_driver.m_mutex);
            return m_calls;
        }
        std::vector<mach_port_t> ports() const
        {
            std::lock_guard<std::mutex> lock(m_driver.m_mutex);
            return m_ports;
        }
        int closes() const
        {
            std::lock_guard<std::mutex> lock(m_driver.m_mutex);
            return m_closes;
        }

    private:
        // A reference, so the driver must outlive its sessions. Their own fields are guarded by
        // the driver's mutex, not a mutex of their own.
        FakeDriver& m_driver;
        std::vector<MethodCall> m_calls;
        std::vector<mach_port_t> m_ports;
        int m_closes = 0;
    };

    IOReturn newUserClient(uint32_t type, const std::shared_ptr<IOKitTest::AsyncResultSender>& sender,
                           std::shared_ptr<IOKitTest::UserClient>& client) override
    {
        // The type is logged before the result check, so refused opens still appear in openTypes.
        // On failure, client is left unchanged and no session is made.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openTypes.push_back(type);
        if (m_openResult != kIOReturnSuccess)
            return m_openResult;
        auto session = std::make_shared<Session>(*this, sender);
        m_sessions.push_back(session);
        client = session;
        return kIOReturnSuccess;
    }

    // How the driver answers method calls; none: success with nothing written.
    void setAnswer(std::function<IOReturn(uint32_t, IOKitTest::MethodArguments&)> answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = std::move(answer);
    }
    void setOpenResult(IOReturn result)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openResult = result;
    }
    void setPortResult(IOReturn result)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_portResult = result;
    }

    // Copies of the shared pointers in opening order, so index 0 is the first session opened.
    std::vector<std::shared_ptr<Session>> sessions() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sessions;
    }
    std::vector<uint32_t> openTypes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_openTypes;
    }

private:
    mutable std::mutex m_mutex; // guards the driver's and its sessions' fields
    std::function<IOReturn(uint32_t, IOKitTest::MethodArguments&)> m_answer;
    IOReturn m_openResult = kIOReturnSuccess;
    IOReturn m_portResult = kIOReturnSuccess;
    std::vector<std::shared_ptr<Session>> m_sessions;
    std::vector<uint32_t> m_openTypes;
};
