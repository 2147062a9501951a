#pragma once

#include <exception>

#include <boost/shared_ptr.hpp>

#include "zu/thread/talking_thread.h"
#include "zu/thread/thread_message.h"
#include "zu_thread_export.h"

namespace zu {
namespace thread {

// A call for a gatekeeper (message id 0). Derived invites carry what their
// gatekeeper's perform() needs; an invite may be used again.
class ZU_THREAD_EXPORT Invite : public ThreadMessage {
public:
    Invite();
    ~Invite() override;

    // Inside a catch block: keeps the exception being handled.
    void grabException();
    void resetException();
    bool excepted() const;
    // Throws the kept exception again, if any, as the very exception thrown.
    void probeException();
    bool getBlocking() const;
    void setBlocking(bool blocking);

private:
    // The standard one: its count is shared safely by the gatekeeper thread
    // and the caller that catches the exception.
    std::exception_ptr exception_;
    bool blocking_ = false;
};

// A talking thread that carries out calls, one after another, on its own
// thread. A call made from that thread, or while the gatekeeper is not
// running (it must be started through the registry), runs at once on the
// caller's thread.
class ZU_THREAD_EXPORT Gatekeeper : public TalkingThread {
public:
    ~Gatekeeper() override;

    // Runs the invite on the gatekeeper and waits; the call's exception is
    // thrown again here. std::invalid_argument for an empty pointer.
    void syncInvite(boost::shared_ptr<Invite> invite);
    // Queues the invite and returns without waiting, also while the loop
    // has not begun yet or is ending (the invite then waits for the loop of
    // this run or the next); a failure of the queued call goes to
    // orphanException() on the gatekeeper thread.
    void asyncInvite(boost::shared_ptr<Invite> invite);
    // perform() on the calling thread, with the exception kept in the invite.
    void invoke(Invite& invite);

    void touchMessage(ThreadMessage& message) override;
    virtual void perform(Invite& invite) = 0;
    virtual void orphanException(Invite& invite);

private:
    ZU_THREAD_NO_EXPORT bool queuesFromHere();
};

}  // namespace thread
}  // namespace zu
