// Feeds one input to the facade's byte-format work: the final-outcome
// extraction, the offline PIN layouts and the candidate-list record, with
// host callbacks installed so every field reaches a callback.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_api/kernel_api.h"
#include "kernel_api/reader.h"

// The adapters are built in without the rest of the facade: the callback
// record and the random source come from here.
namespace KernelApi {
_L2Events _events = {};
namespace Reader {
Bytes randomBytes(int n) { return Bytes(n > 0 ? std::size_t(n) : 0u, 0x5A); }
}  // namespace Reader
}  // namespace KernelApi

namespace {
typedef std::vector<std::uint8_t> Bytes;
int plain(int, std::string, Bytes& sw) {
    sw = {0x90, 0x00};
    return 0;
}
int enciphered(int, std::string, const Bytes&, const Bytes&, const Bytes&, Bytes& sw) {
    sw = {0x90, 0x00};
    return 0;
}
int choose(std::vector<std::string> candidates, int) { return int(candidates.size()); }
void show(const Bytes&) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed = [] {
        KernelApi::_L2Events events{};
        events.verifyOfflinePinPlain = plain;
        events.verifyOfflinePinEncrypted = enciphered;
        events.selectAid = choose;
        events.message = show;
        KernelApi::_events = events;
        return true;
    }();
    (void)installed;
    const Bytes bytes(data, data + size);
    KernelApi::makeFinalOutcome(bytes);
    Bytes out;
    KernelApi::ioctl(6, bytes, out);
    KernelApi::ioctl(7, bytes, out);
    KernelApi::message(bytes);
    Bytes record(917, 0);
    std::copy(bytes.begin(), bytes.begin() + long(std::min<std::size_t>(bytes.size(), record.size())), record.begin());
    KernelApi::selectAid(record);
    return 0;
}
