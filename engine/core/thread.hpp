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
        std::string short_name = name.substr(0, 15);
        std::thread t([body = std::move(body), short_name]() mutable {
            // Named by itself as well: its starter's naming may come after the body began, and
            // what the body forks or reads of itself must carry the name already.
            ::pthread_setname_np(::pthread_self(), short_name.c_str());
            body();
        });
        // Named by its starter, so that the name is there as soon as this returns (whoever
        // counts the workers by name never misses one that has not yet run).
        ::pthread_setname_np(t.native_handle(), short_name.c_str());
        t.detach();
        return {};
    } catch (const std::system_error& e) {
        return fail(Error::platform("The " + name + " thread could not be started: " + e.what(), e.code().value()));
    }
}

}  // namespace velmora
