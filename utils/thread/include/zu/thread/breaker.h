#pragma once
// Lets long work check whether it should give up. Declarations only: other
// libraries pass a Breaker through without linking this one.

#include <exception>

#include "zu_thread_export.h"

namespace zu {
namespace thread {

class ThreadControl;

class ZU_THREAD_EXPORT BreakerException : public std::exception {
public:
    const char* what() const noexcept override;  // "performing was interrupted"
};

class ZU_THREAD_EXPORT Breaker {
public:
    virtual ~Breaker();
    virtual bool breaked() const = 0;
    explicit operator bool() const;
    // Throws BreakerException when breaked().
    void probe() const;
};

// Breaks when a stop was requested for the thread of the control.
class ZU_THREAD_EXPORT ThreadBreaker : public Breaker {
public:
    explicit ThreadBreaker(const ThreadControl& control);
    ~ThreadBreaker() override;
    bool breaked() const override;

private:
    const ThreadControl& control_;
};

}  // namespace thread
}  // namespace zu
