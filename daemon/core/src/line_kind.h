#pragma once
// The kinds of journal lines that clients can cause at will, each counted
// in bursts on its own, so that hostile or broken clients cannot rotate the
// start-up lines out of the journal.

#include <chrono>

#include <zu/journal/repeated_lines.h>

namespace zu {
namespace tq {

using ServerClock = zu::RepeatedLines::Clock;

struct LineKind {
    enum : zu::RepeatedLines::Kind {
        AcceptError,
        Refused,
        ReadError,
        Receive,
        FrameTimeout,
        UnreadAnswers,
        UnknownRequest,    // a request of no known type
        MissingComponent,  // a request for a reader, screen, SAM or speaker the platform lacks
        ShellCommand,      // a command a request runs, journaled in tests instead
    };
};

}  // namespace tq
}  // namespace zu
