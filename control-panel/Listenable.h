#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

// A list of listeners of type T, in order of registration; the listeners
// are not owned. The list has a lock of its own: the model's list is walked
// by the library's threads while the message thread registers with it.
template<typename T> class Listenable {
public:
    virtual ~Listenable() = default;

    // A null pointer, or one already listed, is ignored.
    virtual void addListener(T* listener)
    {
        if (listener == nullptr)
            return;
        std::lock_guard<std::mutex> lock(m_listenersMutex);
        if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
            m_listeners.push_back(listener);
    }

    // Removes every entry equal to `listener`; the others keep their order.
    virtual void removeListener(T* listener)
    {
        std::lock_guard<std::mutex> lock(m_listenersMutex);
        m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
    }

protected:
    // The listeners as they are now. Callers walk this copy without the lock,
    // so a listener may register or unregister from inside its callback.
    std::vector<T*> listeners() const
    {
        std::lock_guard<std::mutex> lock(m_listenersMutex);
        return m_listeners;
    }

private:
    mutable std::mutex m_listenersMutex;
    std::vector<T*> m_listeners;
};
