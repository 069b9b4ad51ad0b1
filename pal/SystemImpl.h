#pragma once

#include "pal/System.h"
#include "pal/TransportManager.h"

#include <memory>
#include <vector>

namespace Pal {

class SystemDelegate;

class SystemImpl : public System {
public:
    explicit SystemImpl(SystemDelegate* delegate);
    ~SystemImpl() override;
    void shutdown() override;

    static std::shared_ptr<SystemImpl> s_instance;

private:
    // Holds one driver-logger open for the system object's life, so the
    // connection is closed again also when the constructor throws.
    class LoggerConnection {
    public:
        LoggerConnection();
        ~LoggerConnection();
        LoggerConnection(const LoggerConnection&) = delete;
        LoggerConnection& operator=(const LoggerConnection&) = delete;
    };

    void initialise();

    SystemDelegate* m_delegate;
    LoggerConnection m_logger;
    std::vector<std::shared_ptr<TransportManager>> m_managers;
};

} // namespace Pal
