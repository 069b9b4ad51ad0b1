/*
 * Keeps one process-wide SystemImpl and builds its transport managers. The constructor opens the
 * logger connection, and initialise then asks the factory for the PCIe driver manager and then the
 * USB manager, keeping each one that is not empty. The factory starts every manager it returns.
 * shutdown stops the managers in creation order, then drops them from the last to the first.
 */
#include "pal/SystemImpl.h"

#include "pal/DiceDriverManager.h"
#include "pal/Trace.h"
#include "pal/USBManager.h"

#include <stdexcept>

namespace Pal {

namespace {
enum TracePoint : unsigned {
    TP_INITIALISE_ENTRY = 1,
    TP_INITIALISE_EXIT,
    TP_SHUTDOWN_ENTRY,
    TP_SHUTDOWN_EXIT,
    TP_MANAGER_FAILED,
};
} // namespace

std::shared_ptr<SystemImpl> SystemImpl::s_instance;

std::shared_ptr<System> System::createSystem(SystemDelegate* delegate)
{
    if (!SystemImpl::s_instance)
        SystemImpl::s_instance = std::make_shared<SystemImpl>(delegate);
    return SystemImpl::s_instance;
}

SystemImpl::LoggerConnection::LoggerConnection()
{
    TDL_OpenConnection(); // a logger that cannot be reached leaves tracing off
}

SystemImpl::LoggerConnection::~LoggerConnection()
{
    TDL_CloseConnection();
}

// m_logger is built before this body runs, so the traces in initialise already go through the open
// connection.
SystemImpl::SystemImpl(SystemDelegate* delegate) : m_delegate(delegate)
{
    initialise();
}

SystemImpl::~SystemImpl()
{
    // Managers still listed are released here; their destructors stop them.
    // The logger member is destroyed after the list (members go in reverse).
}

void SystemImpl::initialise()
{
    trace(TRACE_FUNCTION, TRACE_FILE_SYSTEM, TP_INITIALISE_ENTRY);
    // Dice comes first, so shutdown stops the PCIe driver manager before the USB one. An exception
    // from the factory leaves the constructor and so leaves createSystem.
    for (TransportType type : {Dice, Usb}) {
        auto manager = TransportManager::createTransportManager(type, m_delegate);
        if (manager)
            m_managers.push_back(std::move(manager));
    }
    trace(TRACE_FUNCTION, TRACE_FILE_SYSTEM, TP_INITIALISE_EXIT);
}

void SystemImpl::shutdown()
{
    trace(TRACE_FUNCTION, TRACE_FILE_SYSTEM, TP_SHUTDOWN_ENTRY);
    for (auto& manager : m_managers)
        manager->shutdown();
    while (!m_managers.empty())
        m_managers.pop_back(); // release from the last to the first
    trace(TRACE_FUNCTION, TRACE_FILE_SYSTEM, TP_SHUTDOWN_EXIT);
}

std::shared_ptr<TransportManager> TransportManager::createTransportManager(TransportType type, SystemDelegate* delegate)
{
    std::shared_ptr<TransportManager> manager;
    switch (type) {
    case Usb:
        manager = USBManager::createUsbManager(delegate);
        break;
    case Dice:
        manager = DiceDriverManager::createDiceDriverManager(delegate);
        break;
    default:
        return nullptr;
    }
    // A factory may return empty where the platform lacks the transport; that is passed on without
    // calling initialise.
    if (!manager)
        return nullptr;
    // Only a std::exception is rewrapped; anything else thrown by initialise passes through
    // unchanged.
    try {
        manager->initialise();
    } catch (const std::exception& e) {
        trace(TRACE_ERROR, TRACE_FILE_SYSTEM, TP_MANAGER_FAILED, type);
        manager.reset();
        throw std::runtime_error(std::string("Error creating transport manager: ") + e.what());
    }
    return manager;
}

} // namespace Pal
