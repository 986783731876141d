#pragma once
// One connection to an X server, owned by the one thread that uses it.
//
// Xlib's default reactions to a protocol error (print, then end the
// process) and to a lost server (end the process) are no way for a Host to
// behave: every connection made here reports protocol errors to the code
// that caused them (`Trap`), and a lost server only marks its connection
// broken. The handlers are installed for the whole process once; every X
// connection of the program is opened through this class.

#include <chrono>
#include <memory>
#include <string>

#include "engine/core/error.hpp"

struct _XDisplay;

namespace velmora::platform::x11 {

// The descriptor of the one connection the X layer keeps for the process's life (it holds
// libXi's display table, see connection.cpp), or -1 while none is open. Checks that a
// session gave back its connections leave it out.
int kept_connection_descriptor();

class Connection {
public:
    // The server named `display` (":0"), or the one in DISPLAY when empty.
    static Result<Connection> open(const std::string& display);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    _XDisplay* get() const noexcept;
    // The server went away; every later call on the connection fails.
    bool broken() const noexcept;
    const std::string& name() const noexcept;

    // Sends what Xlib holds back, then waits at most `timeout` for an event to read: true when
    // one is in Xlib's queue already or arrives on the socket, false after the time-out or
    // on a broken connection. Replies read in the meantime can bring events into the queue
    // while the socket stays quiet, so the queue is looked at before sleeping.
    bool wait_for_events(std::chrono::milliseconds timeout) const;

    // Collects the protocol errors of this connection on this thread while it lives, of the
    // requests made since it began; an error that arrives after it ended is dropped.
    class Trap {
    public:
        explicit Trap(const Connection& connection);
        Trap(const Trap&) = delete;
        Trap& operator=(const Trap&) = delete;
        ~Trap();
        // Waits for the server to answer everything sent so far, then: the first
        // error's code (0 for none).
        int sync();
        // The first error so far, without waiting: enough after a call that waited for its reply.
        int error() const noexcept;
        // The text of the first error ("BadMatch (invalid parameter attributes)").
        std::string text() const;

    private:
        const Connection& connection_;
        Trap* outer_;
        unsigned long first_request_;  // errors of earlier requests are not this trap's
        int code_ = 0;
        friend struct TrapAccess;
    };

    struct State;

private:
    explicit Connection(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velmora::platform::x11
