#pragma once

// Per-thread state without static TLS.
//
// The phone's launcher dlopens the executable and calls its main. The linker
// turns every access to an executable's own thread-local variables into a
// fixed offset from the thread pointer, as if the executable's TLS block came
// first; under dlopen it does not, and those accesses hit the TLS of the
// launcher and its libraries. A POSIX thread-specific key works wherever the
// code is loaded.

#include <pthread.h>

template <typename T>
class PerThread
{
public:
    // Make it once and never destroy it (a function-local static pointer):
    // messages can be raised while static objects are torn down, and the key
    // must outlive every thread that may still use it.
    PerThread()
    {
        m_ok = pthread_key_create(&m_key, [](void *value) { delete static_cast<T *>(value); }) == 0;
    }
    PerThread(const PerThread &) = delete;
    PerThread &operator=(const PerThread &) = delete;

    // This thread's value, value-initialised on the thread's first use and
    // deleted when the thread ends. Null only when the process has run out of
    // keys; the callers then do without the state.
    T *get()
    {
        if (!m_ok)
            return nullptr;
        if (void *value = pthread_getspecific(m_key))
            return static_cast<T *>(value);
        T *value = new T();
        if (pthread_setspecific(m_key, value) != 0) {
            delete value;
            return nullptr;
        }
        return value;
    }

private:
    pthread_key_t m_key{};
    bool m_ok = false;
};
