#pragma once

#include <atomic>
#include <mutex>

// One process-wide instance of T, created on first use and never destroyed,
// so whatever its constructor read from disk stays for the process's life.
template <typename T>
class Singleton {
public:
    static T* instance()
    {
        T* existing = m_instance.load(std::memory_order_acquire);
        if (existing)
            return existing;
        std::lock_guard<std::mutex> lock(m_mutex);
        existing = m_instance.load(std::memory_order_relaxed);
        if (!existing) {
            existing = new T();
            m_instance.store(existing, std::memory_order_release);
        }
        return existing;
    }

private:
    static std::atomic<T*> m_instance;
    static std::mutex m_mutex;
};

template <typename T>
std::atomic<T*> Singleton<T>::m_instance{nullptr};
template <typename T>
std::mutex Singleton<T>::m_mutex;
