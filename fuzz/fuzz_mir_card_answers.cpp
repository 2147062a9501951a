// The Mir kernel fed arbitrary card answers through a whole transaction.
// The first byte chooses the card: bit 0 protocol 2, bit 1 a card that
// supports recovery, bit 2 a card that comes back when lost, bit 3 a lenient
// terminal, bit 4 an offline-only terminal. The rest is split at FF FF into
// the answers to the kernel's commands in turn; an empty answer is a lost
// card (level-1 error).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel_core/crypto.h"
#include "kernel_fuzz_process.h"
#include "kernel_mir/mir.h"

namespace {

using kernel_fuzz::Bytes;

bool cardComesBack = false;
int rediscover() { return cardComesBack ? 1 : 0; }

Tag* make(std::uint32_t name, const Bytes& value) {
    std::string n;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (((name >> shift) & 0xFF) != 0 || !n.empty()) n.push_back(char((name >> shift) & 0xFF));
    return Tag::Create(n, value, true);
}

// A CA key for the card's index, so certificates are opened: any modulus
// serves, the answers decide what comes out of it.
Tag* configurationWithCaKey() {
    static Tag* config = [] {
        Tag* root = Tag::Create(std::string("\xFF\x01", 2), false);
        Tag* provider = root->Add(Tag::Create(std::string("\xBF\x33", 2), false))
                            ->Add(Tag::Create(std::string("\xBF\x36", 2), false));
        provider->Add(Tag::Create(std::string("\x9F\x36", 2), Bytes{0xA0, 0x00, 0x00, 0x06, 0x58}, false));
        Tag* key = provider->Add(Tag::Create(std::string("\xBF\x41", 2), false))
                       ->Add(Tag::Create(std::string("\xBF\x34", 2), false));
        Bytes modulus(128, 0xC5);
        modulus.back() = 0x01;
        key->Add(Tag::Create(std::string("\x9F\x3B", 2), Bytes{0xF1}, false));
        key->Add(Tag::Create(std::string("\x9F\x3D", 2), Bytes{0x01}, false));
        key->Add(Tag::Create(std::string("\x9F\x3E", 2), modulus, false));
        key->Add(Tag::Create(std::string("\x9F\x3F", 2), Bytes{0x03}, false));
        provider->Add(Tag::Create(std::string("\xBF\x38", 2), false));
        return root;
    }();
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kernel_fuzz::selectKernelTags(253);
    if (size < 1) return 0;
    const std::uint8_t choice = data[0];
    const std::vector<Bytes> answers = kernel_fuzz::splitAnswers(data, size, 1);
    kernel_fuzz::configuration() = configurationWithCaKey();
    cardComesBack = (choice & 0x04) != 0;
    setRediscoverForMir(rediscover);

    kernel_fuzz::QueueProcess process;
    TagBase db;
    db.Clear();
    int state = 0;
    Bytes trace;
    KernelServices services{kernel_fuzz::countingRandom, nullptr};
    {
        Mir mir;
        kernel_fuzz::wire(mir, 253, process, db, state, trace, services);
        mir.localClock = [] { return std::time_t(1765700000); };
        Tag* combination = Tag::Create(std::string("\xBF\x2E", 2), true);
        combination->Add(make(0x4F, {0xA0, 0x00, 0x00, 0x06, 0x58, 0x10, 0x10}));
        Tag* selected = combination;
        mir.selectedCombination = &selected;
        for (const auto& c : std::vector<std::pair<std::uint32_t, Bytes>>{
                 {0x9F1A, {0x06, 0x43}},
                 {0x9F35, {0x22}},
                 {0xDF51, {0, 0, 0, 0x01, 0, 0}},
                 {0xDF52, {0, 0, 0, 0x10, 0, 0}},
                 {0xDF55, {std::uint8_t((choice & 0x10) ? 0x22 : 0x20), 0x00}},
                 {0xDF56, {0x02}},
                 {0xDF8161, {std::uint8_t((choice & 0x08) ? 0x01 : 0x00)}}})
            db.SetTag(make(c.first, c.second));

        // The FCI: the application, its protocol and recovery support, the
        // DOL of protocol 2.
        Bytes fci = {0x84, 0x07, 0xA0, 0x00, 0x00, 0x06, 0x58, 0x10, 0x10, 0xA5, 0x29, 0x50, 0x03, 'M',  'I',
                     'R',  0xDF, 0x70, 0x05, 0x00, 0x01, 0x01, 0x00, 0x00, 0xDF, 0x6F, 0x19, 0xDF, 0x71, 0x02,
                     0x9F, 0x02, 0x06, 0x9F, 0x03, 0x06, 0x9F, 0x1A, 0x02, 0x5F, 0x2A, 0x02, 0x9A, 0x03, 0x9C,
                     0x01, 0x9F, 0x37, 0x04, 0x9F, 0x35, 0x01};
        fci[21] = (choice & 0x01) ? 0x02 : 0x01;
        fci[23] = (choice & 0x02) ? 0x80 : 0x00;
        Tag* act = Tag::Create(std::string("\xFF\x70", 2), true);
        act->Add(Tag::Create(std::string("\xBF\x35", 2), fci.data(), std::uint32_t(fci.size()), true));
        act->Add(combination);
        Tag* terminal = act->Add(Tag::Create(std::string("\xBF\x36", 2), true));
        terminal->Add(make(0x9F02, {0x00, 0x00, 0x00, 0x00, 0x10, 0x00}));
        terminal->Add(make(0x5F2A, {0x06, 0x43}));
        terminal->Add(make(0x9A, {0x25, 0x12, 0x14}));
        mir.state_started_mir(act);

        kernel_fuzz::answerUntilEnd(mir, state, process, answers);
    }
    setRediscoverForMir(nullptr);
    Tag::clearPool();
    return 0;
}
