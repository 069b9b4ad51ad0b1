#include "updater/EventPublisher.h"

#include <exception>
#include <iostream>

namespace {

// Hands `count` consecutive events of `buffer` from `start` to every
// subscriber of `list`. `delivered` counts the events whose delivery has begun.
void bufferToSubscribers(const std::vector<EventPublisher::Subscriber>& list, const Events::Event* buffer, int start,
                         int count, int& delivered)
{
    for (int i = 0; i < count; ++i) {
        const Events::Event event = buffer[start + i];
        ++delivered;
        for (const auto& subscriber : list) {
            auto call = subscriber;
            call(event);
        }
    }
}

} // namespace

EventPublisherImpl::~EventPublisherImpl()
{
    cancelPendingUpdate();
}

void EventPublisherImpl::subscribe(Subscriber subscriber)
{
    m_subscribers.push_back(std::move(subscriber));
}

void EventPublisherImpl::publish(Events::Event event)
{
    bool startedOverflow = false;
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        // Once events wait on the overflow queue, later ones queue behind them
        // so that the order of publication is kept.
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        if (m_overflow.empty())
            m_fifo.prepareToWrite(1, start1, size1, start2, size2);
        if (size1 == 1) {
            m_buffer[start1] = event;
            m_fifo.finishedWrite(1);
        } else {
            startedOverflow = m_overflow.empty();
            m_overflow.push_back(event);
        }
    }
    if (startedOverflow)
        std::cerr << "Event bus full: event " << static_cast<uint32_t>(event)
                  << " and any that follow wait in order until delivery catches up" << std::endl;
    triggerAsyncUpdate();
}

void EventPublisherImpl::refillFromOverflow()
{
    while (!m_overflow.empty()) {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        m_fifo.prepareToWrite(1, start1, size1, start2, size2);
        if (size1 != 1)
            break;
        m_buffer[start1] = m_overflow.front();
        m_overflow.pop_front();
        m_fifo.finishedWrite(1);
    }
}

void EventPublisherImpl::handleAsyncUpdate()
{
    try {
        deliverOnePass();
    } catch (const std::exception& e) {
        std::cerr << "Event subscriber failed: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Event subscriber failed with an unknown exception" << std::endl;
    }
}

void EventPublisherImpl::deliverOnePass()
{
    const int count = m_fifo.getNumReady();
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    m_fifo.prepareToRead(count, start1, size1, start2, size2);

    int delivered = 0;
    // Whether the pass ends normally or by a subscriber's exception: consume
    // what was (being) delivered, move waiting overflow into the freed slots
    // and ask for another pass when anything is left.
    struct PassEnd {
        EventPublisherImpl& bus;
        const int& delivered;
        ~PassEnd()
        {
            bus.m_fifo.finishedRead(delivered);
            bool more = false;
            {
                std::lock_guard<std::mutex> lock(bus.m_writeLock);
                bus.refillFromOverflow();
                more = bus.m_fifo.getNumReady() > 0;
            }
            if (more)
                bus.triggerAsyncUpdate();
        }
    } passEnd{*this, delivered};

    {
        const auto list = m_subscribers;
        bufferToSubscribers(list, m_buffer, start1, size1, delivered);
    }
    {
        const auto list = m_subscribers;
        bufferToSubscribers(list, m_buffer, start2, size2, delivered);
    }
}
