/*
 * Provides readers with timed step logging, a bounded pause and a query that asks a card for QDL
 * data over the subclass's APDU exchange. A LoggerMessageHelper writes a start step into the
 * circular stepLog when it is made and a stop step when it is destroyed, so a scope holding one is
 * logged as a pair; once the buffer is full, the oldest steps are dropped. getQdlInfo calls
 * exchangeApduSessionIntro before exchangeApdu, so a subclass's intro must leave the card ready
 * for the exchange.
 */
#include <zu/reader/abstract_reader.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace reader {

AbstractReader::LoggerMessageHelper::LoggerMessageHelper(std::string startText, std::string stopText,
                                                         boost::circular_buffer<Step>& stepLog)
    : stopText_(std::move(stopText)), stepLog_(stepLog) {
    stepLog_.push_back(Step{std::move(startText), steadyNowMs()});
}

AbstractReader::LoggerMessageHelper::~LoggerMessageHelper() {
    stepLog_.push_back(Step{std::move(stopText_), steadyNowMs()});
}

AbstractReader::AbstractReader() : stepLog(kStepLogCapacity) {}

AbstractReader::~AbstractReader() = default;

void AbstractReader::deactivateField() {}

std::int64_t AbstractReader::steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A pause above kMaxPauseMs is cut down to it; a pause of 0 never gets here, because pause()
// returns first.
std::uint32_t AbstractReader::boundedPauseMs() const { return std::min(pauseMs, kMaxPauseMs); }

void AbstractReader::pause() const {
    if (pauseMs == 0) return;
    boost::optional<LoggerMessageHelper> recorder;
    if (logSteps) recorder.emplace("Pause Start", "Pause stop", stepLog);
    std::this_thread::sleep_for(std::chrono::milliseconds(boundedPauseMs()));
}

AbstractReader::QdlInfo AbstractReader::getQdlInfo() {
    QdlInfo info;
    if (!exchangeApduSessionIntro()) {
        info.failed = true;
        return info;
    }
    static const std::vector<std::uint8_t> kSelect = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xF7,
                                                      0x52, 0x46, 0x54, 0x41, 0x03};
    const auto answer = exchangeApdu(kSelect);
    if (answer.first != 1) {
        info.failed = true;
        return info;
    }
    const auto& r = answer.second;
    // Example: the reply A5 0B 'Q' 'D' 'L' 01 02 AA BB 90 00 gives n = 9, first 1, second 2 and
    // data AA BB. A reply of only 90 00, or one without the marker, leaves both present and failed
    // false.
    if (r.size() <= 2 || r[r.size() - 2] != 0x90 || r[r.size() - 1] != 0x00) return info;
    const std::size_t n = r.size() - 2;
    if (n < 5 || r[0] != 0xA5 || r[1] != 0x0B || r[2] != 'Q' || r[3] != 'D' || r[4] != 'L') return info;
    info.present = true;
    info.first = n > 5 ? r[5] : 0;
    info.second = n > 6 ? r[6] : 0;
    if (n > 7) info.data.assign(r.begin() + 7, r.begin() + static_cast<std::ptrdiff_t>(n));
    return info;
}

}  // namespace reader
