// The smallest host application: connects to the reader daemon, asks for
// its hardware, waits for a MIFARE card and reads a block of it. Exits 0
// when every step worked.
//
// Usage: tarvi_host_example [host] [port]   (127.0.0.1 12345 by default)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zu/tqc/tarvi_reader_client.h>

namespace {

bool step(const char* what, bool ok, const std::string& detail) {
    std::printf("%-16s %s  %s\n", what, ok ? "ok    " : "FAILED", detail.c_str());
    std::fflush(stdout);
    return ok;
}

}  // namespace

int main(int argc, char* argv[]) {
    zu::tqc::TarviReaderClientCtorCtx ctx;
    ctx.host = argc > 1 ? argv[1] : "127.0.0.1";
    ctx.port = argc > 2 ? std::atoi(argv[2]) : 12345;
    // The client connects on its own thread. The first request waits for
    // the connection, so a daemon still starting is waited for, a minute
    // at most.
    ctx.allowSendPendingData = true;
    ctx.exchangeTimeoutMs = 60000;
    zu::tqc::TarviReaderClient client(ctx);

    const auto hw = client.getHwInfo();
    bool all = step("hardware", hw.first, hw.second.device_manufacturer + " " + hw.second.device_model);
    if (!hw.first) return 1;

    const auto card = client.waitCard(10000);
    const bool found = card.first == 1 && card.second;
    all &= step("wait for card", found, "status " + std::to_string(card.first));
    if (!found) return 1;

    const boost::array<std::uint8_t, 6> keyA = {{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}};
    all &= step("authenticate", client.mifAuth(4, zuMifareKeyA, keyA) == 1, "sector 1, key A");
    const auto block = client.mifReadBlock(5);
    std::string text;
    for (std::uint8_t c : block.second) text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    all &= step("read block 5", block.first == 1, "\"" + text + "\"");

    std::printf("%s\n", all ? "all steps succeeded" : "some steps failed");
    return all ? 0 : 1;
}
