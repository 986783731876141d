#pragma once
// Detached worker threads that carry a name (the system keeps 15 bytes of it).

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/core/error.hpp"

namespace velmora {

// Starts `body` on a detached thread named `name`; a failed start gives the system's error.
template <class F>
Status spawn_named_thread(const std::string& name, F body) {
    try {
        std::thread t([body = std::move(body)]() mutable { body(); });
        // Named by its starter, so that the name is there as soon as this returns (whoever
        // counts the workers by name never misses one that has not yet run).
        ::pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
        t.detach();
        return {};
    } catch (const std::system_error& e) {
        return fail(Error::platform("The " + name + " thread could not be started: " + e.what(), e.code().value()));
    }
}

}  // namespace velmora
