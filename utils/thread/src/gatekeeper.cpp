#include "zu/thread/gatekeeper.h"

#include <stdexcept>

#include "zu/thread/thread.h"

namespace zu {
namespace thread {

Invite::Invite() : ThreadMessage(0) {}
Invite::~Invite() = default;

void Invite::grabException() { exception_ = std::current_exception(); }
void Invite::resetException() { exception_ = nullptr; }
bool Invite::excepted() const { return static_cast<bool>(exception_); }
bool Invite::getBlocking() const { return blocking_; }
void Invite::setBlocking(bool blocking) { blocking_ = blocking; }

void Invite::probeException() {
    if (exception_) std::rethrow_exception(exception_);
}

Gatekeeper::~Gatekeeper() = default;

bool Gatekeeper::queuesFromHere() {
    if (getId(*this) == boost::this_thread::get_id() || !isRunning(*this)) return false;
    if (isIdle(*this)) resume(*this);
    return true;
}

void Gatekeeper::syncInvite(boost::shared_ptr<Invite> invite) {
    if (!invite) throw std::invalid_argument("Gatekeeper::syncInvite: no invite");
    invite->setBlocking(true);
    // The gatekeeper may end between the test and the queueing: then the
    // call runs here, as for a gatekeeper that is not running.
    if (!queuesFromHere() || !trySend(invite)) invoke(*invite);
    invite->probeException();
}

void Gatekeeper::asyncInvite(boost::shared_ptr<Invite> invite) {
    if (!invite) throw std::invalid_argument("Gatekeeper::asyncInvite: no invite");
    invite->setBlocking(false);
    // Queued without waiting, even while the loop does not take messages
    // yet or any more: it then waits for the loop, of this run or the next,
    // and a failure goes to orphanException() there, never to this caller.
    if (queuesFromHere()) {
        post(invite);
        return;
    }
    invoke(*invite);
    invite->probeException();
}

void Gatekeeper::invoke(Invite& invite) {
    invite.resetException();
    try {
        perform(invite);
    } catch (...) {
        invite.grabException();
    }
}

void Gatekeeper::touchMessage(ThreadMessage& message) {
    // A gatekeeper's queue is meant for invites only; anything else is freed unhandled.
    auto* invite = dynamic_cast<Invite*>(&message);
    if (!invite) return;
    invoke(*invite);
    if (invite->excepted() && !invite->getBlocking()) orphanException(*invite);
}

void Gatekeeper::orphanException(Invite&) {}

}  // namespace thread
}  // namespace zu
