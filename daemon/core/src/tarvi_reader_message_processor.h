#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <zu/journal/file_journal.h>

namespace zu {
namespace tq {
class AbstractPlatform;
}

namespace tqd {

// Turns one whole request frame into one whole response frame, or into
// nothing when the request fails verification or names no operation.
// Requests from outside never make it throw; exceptions from the platform's
// components pass through after their journal lines.
class TarviReaderMessageProcessor {
public:
    TarviReaderMessageProcessor(boost::shared_ptr<zu::tq::AbstractPlatform> platform, zu::FileJournalPtr journal);
    TarviReaderMessageProcessor(const TarviReaderMessageProcessor&) = delete;
    TarviReaderMessageProcessor& operator=(const TarviReaderMessageProcessor&) = delete;

    // Where the lines go that a client can cause with every request (an
    // unknown type); without a writer they go to the journal.
    void setLineWriter(std::function<void(const std::string&)> writer);

    // The frame as the receive state machine delivers it: the 4-byte size
    // prefix and the body.
    std::vector<std::uint8_t> processMessage(const std::vector<std::uint8_t>& frame);

    class Pimpl;

private:
    boost::shared_ptr<Pimpl> pimpl_;
};

}  // namespace tqd
}  // namespace zu
