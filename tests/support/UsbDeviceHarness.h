// A Pal::USBDevice on the real libusb, set up as the USB manager sets one up
// in the program: a libusb context of its own with an event thread, the
// interface at a device node opened on it, the device made on the handle.
// Nothing more of the manager: the Mac transport's tests and the USB
// benchmarks drive the transport itself through it.
#pragma once

#include "pal/mac/USBDevice.h"
#include "tests/support/RawDcp.h"

#include <libusb.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/time.h>
#include <thread>

// A libusb context whose event thread runs libusb's event handling, as the
// manager's does for its devices.
class LibusbSession {
public:
    LibusbSession()
    {
        if (libusb_init(&m_context) != 0)
            throw std::runtime_error("libusb_init failed");
        m_events = std::thread([this] {
            while (m_running) {
                timeval tv{0, 20000};
                libusb_handle_events_timeout(m_context, &tv);
                ++m_eventPasses;
            }
        });
    }
    ~LibusbSession()
    {
        stopEvents();
        libusb_exit(m_context);
    }
    LibusbSession(const LibusbSession&) = delete;
    LibusbSession& operator=(const LibusbSession&) = delete;

    libusb_context* context() const { return m_context; }

    // Passes of the event thread through libusb's event handling.
    unsigned eventPasses() const { return m_eventPasses; }

    // Ends the event thread; the context stays until the session goes.
    void stopEvents()
    {
        m_running = false;
        if (m_events.joinable())
            m_events.join();
    }

private:
    libusb_context* m_context = nullptr;
    std::atomic<bool> m_running{true};
    std::atomic<unsigned> m_eventPasses{0};
    std::thread m_events;
};

class UsbDeviceHarness {
public:
    // Opens the interface at `devnode` ("/dev/bus/usb/001/NNN") and makes the
    // device, not initialised; its interrupt signals go to `handler`, or
    // nowhere. Throws std::runtime_error when libusb cannot list or open it.
    explicit UsbDeviceHarness(const std::string& devnode, Pal::USBDeviceInterruptHandler* handler = nullptr)
    {
        m_device = rawdcp::findByAddress(m_session.context(), devnode);
        if (m_device == nullptr)
            throw std::runtime_error("libusb does not list " + devnode);
        if (libusb_open(m_device, &m_handle) != 0) {
            libusb_unref_device(m_device);
            throw std::runtime_error("libusb cannot open " + devnode);
        }
        m_handler = handler != nullptr ? handler : &m_noSignals;
        newDevice();
    }

    // In the manager's order: the device shut down and gone, then its
    // handle, then the event thread and the context.
    ~UsbDeviceHarness()
    {
        endDevice();
        libusb_close(m_handle);
        libusb_unref_device(m_device);
        m_session.stopEvents();
    }
    UsbDeviceHarness(const UsbDeviceHarness&) = delete;
    UsbDeviceHarness& operator=(const UsbDeviceHarness&) = delete;

    // The device; only until endDevice.
    Pal::USBDevice& device() { return *m_usb; }

    // Shuts the device down and lets it go, on the calling thread, while the
    // handle and the event thread stay.
    void endDevice()
    {
        if (m_usb)
            m_usb->shutdown();
        m_usb.reset();
    }

    // Ends the device there is and makes a fresh one, not initialised, on
    // the same handle.
    Pal::USBDevice& newDevice()
    {
        endDevice();
        m_usb = std::make_unique<Pal::USBDevice>(m_handle, m_device, m_handler);
        return *m_usb;
    }

    // Passes of the event thread through libusb's event handling.
    unsigned eventPasses() const { return m_session.eventPasses(); }

private:
    class NoSignals : public Pal::USBDeviceInterruptHandler {
    public:
        void onDeviceSignallingInterrupt() override { }
    };

    LibusbSession m_session;
    NoSignals m_noSignals;
    Pal::USBDeviceInterruptHandler* m_handler = nullptr;
    libusb_device* m_device = nullptr;
    libusb_device_handle* m_handle = nullptr;
    std::unique_ptr<Pal::USBDevice> m_usb;
};
