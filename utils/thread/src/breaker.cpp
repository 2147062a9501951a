/*
 * Breaker turns a breaked() test into a boolean and into probe(), which throws BreakerException;
 * ThreadBreaker breaks once its ThreadControl is stopped.
 */
#include "zu/thread/breaker.h"

#include "zu/thread/thread_control.h"

namespace zu {
namespace thread {

const char* BreakerException::what() const noexcept { return "performing was interrupted"; }

Breaker::~Breaker() = default;

Breaker::operator bool() const { return breaked(); }

void Breaker::probe() const {
    if (breaked()) throw BreakerException();
}

// Keeps a reference, so the control must outlive this breaker.
ThreadBreaker::ThreadBreaker(const ThreadControl& control) : control_(control) {}
ThreadBreaker::~ThreadBreaker() = default;

bool ThreadBreaker::breaked() const { return control_.isStopped(); }

}  // namespace thread
}  // namespace zu
