/*
 * Provides the Mir test scaffolding: a harness subclass that wires one Mir object into the shared
 * kernel harness with a clock the test controls, and free helpers around it. Terminal and
 * configuration data are ordered (tag, value) lists that with and without edit by copy. Card
 * changes are Tweaks that edit a profile and then re-encode its records. Scripted answers keep
 * their progress in a shared_ptr, so every copy of the returned std::function shares it. The
 * reading helpers look only at the harness's last outcome and the commands it recorded.
 */
#include "mir_harness.h"

#include <algorithm>

#include "kernel_core/crypto.h"

namespace mir_test {

KernelHarness::KernelHarness() {
    actAid = hex("A0000006581010");
    actRid = hex("A000000658");
    // Each activation tag goes to state_started_mir, so a started transaction enters the Mir
    // object's first state.
    attach(mir, 253, [this](Tag* act) { mir.state_started_mir(act); });
    // The lambda captures this and reads clock on each call, so a test changes the kernel's time
    // by setting the harness's clock member.
    mir.localClock = [this] { return clock; };
}

// Detaching in the body runs while mir is still alive, because members are destroyed only after
// the destructor body.
KernelHarness::~KernelHarness() { detach(); }

Objects shippedKernelConfig() {
    return {
        {0x9F1A, hex("0643")},         {0x5F2A, hex("0643")},         {0x9F35, hex("22")},
        {0x9F09, hex("0001")},         {0xDF51, hex("000000010000")}, {0xDF52, hex("000000100000")},
        {0xDF53, hex("000001000000")}, {0xDF54, hex("000010000000")}, {0xDF55, hex("2000")},
        {0xDF56, hex("02")},           {0xDF8120, hex("0000000000")}, {0xDF8121, hex("0000000000")},
        {0xDF8122, hex("0000000000")}, {0xDF8161, hex("01")},
    };
}

Objects purchase(const char* amount) {
    return {{0x9F02, hex(amount)}, {0x9F03, hex("000000000000")}, {0x9A, hex("251214")},
            {0x9F21, hex("101500")}, {0x9C, hex("00")},            {0x5F2A, hex("0643")}};
}

Objects with(Objects objects, const Objects& changes) {
    for (const auto& c : changes) {
        // Only the first entry with the name is replaced. with({{9F02,A}}, {{9F02,B},{DF55,C}})
        // gives 9F02=B in place and DF55=C appended at the end.
        auto it = std::find_if(objects.begin(), objects.end(), [&](const auto& o) { return o.first == c.first; });
        if (it != objects.end()) it->second = c.second;
        else objects.push_back(c);
    }
    return objects;
}

Objects without(Objects objects, std::initializer_list<std::uint32_t> names) {
    for (std::uint32_t name : names) {
        // remove_if drops every entry of the name, duplicates included; a name not present leaves
        // the list as it was.
        objects.erase(std::remove_if(objects.begin(), objects.end(), [&](const auto& o) { return o.first == name; }),
                      objects.end());
    }
    return objects;
}

// at(0) throws std::out_of_range for a profile without applications.
cardsim::EmvApplication& app(cardsim::EmvProfile& p) { return p.applications.at(0); }

Tweak cardData(std::vector<std::pair<std::uint32_t, const char*>> changes) {
    return [changes](cardsim::EmvProfile& p) {
        // operator[] adds a tag the card did not hold.
        for (const auto& c : changes) app(p).data[c.first] = hex(c.second);
        for (auto& rec : app(p).records) {
            Bytes value;
            // Each record is rebuilt from its tag list in order, so a record naming a tag missing
            // from data makes at() throw.
            for (std::uint32_t t : rec.tags) cardsim::append(value, cardsim::makeTlv(t, app(p).data.at(t)));
            rec.encoded = cardsim::makeTlv(0x70, value);
        }
    };
}

Tweak withoutCardData(std::vector<std::uint32_t> names) {
    return [names](cardsim::EmvProfile& p) {
        for (std::uint32_t name : names) {
            app(p).data.erase(name);
            for (auto& rec : app(p).records)
                rec.tags.erase(std::remove(rec.tags.begin(), rec.tags.end(), name), rec.tags.end());
        }
        // An empty change list only re-encodes the records; without it the encoded bytes would
        // still carry the removed tags.
        cardData({})(p);
    };
}

Tweak both(Tweak a, Tweak b) {
    return [a, b](cardsim::EmvProfile& p) {
        // a runs before b, so b's value wins for a tag both set.
        a(p);
        b(p);
    };
}

std::function<CardAnswer(const Bytes&)> firstAnswer(std::uint8_t ins, CardAnswer answer) {
    // The shared flag makes the answer a one-shot for all copies of the function; an empty
    // CardAnswer lets the command reach the card.
    auto done = std::make_shared<bool>(false);
    return [ins, answer, done](const Bytes& c) {
        if (*done || c.size() < 2 || c[1] != ins) return CardAnswer{};
        *done = true;
        return answer;
    };
}

CardAnswer rapdu(const char* text) {
    CardAnswer a;
    a.rapdu = hex(text);
    return a;
}

std::function<bool(const Bytes&)> holdAt(std::uint8_t ins) {
    // Commands shorter than two bytes are never held.
    return [ins](const Bytes& c) { return c.size() > 1 && c[1] == ins; };
}

std::function<CardAnswer(const Bytes&)> lose(std::vector<std::string> lost) {
    auto left = std::make_shared<std::vector<std::string>>(std::move(lost));
    return [left](const Bytes& c) {
        CardAnswer a;
        // compare starts at offset 2 to skip the class byte's two hex digits. Only the front entry
        // is tried, so {"B2","B2"} loses the first two READ RECORDs and no others.
        if (!left->empty() && hexOf(c).compare(2, left->front().size(), left->front()) == 0) {
            left->erase(left->begin());
            a.l1Error = 1;
        }
        return a;
    };
}

Rediscovery::Rediscovery(Found found) {
    // Nothing installs no hook; the destructor still resets it to nullptr.
    if (found != Found::Nothing) setRediscoverForMir(found == Found::Yes ? [] { return 1; } : [] { return 0; });
}

Rediscovery::~Rediscovery() { setRediscoverForMir(nullptr); }

void pay(KernelHarness& h, const Objects& config, const Objects& terminal) {
    // The CA key goes in only once, while the configuration has no children yet.
    if (h.card && h.config->children.empty()) h.installCardCaKey();
    // The FCI is cloned, so the activation owns its own copy.
    h.start(h.makeAct(Tag::Clone(h.fciOfSelectedCard()), config, terminal));
    h.run();
}

int status(KernelHarness& h) {
    const Bytes ops = h.outValue(0xDF8129);
    // A first byte of 0x50 gives 5. An absent DF8129, or one that is not 8 bytes long, gives -1.
    return ops.size() == 8 ? ops[0] >> 4 : -1;
}

Bytes uiMessage(KernelHarness& h) {
    const Bytes ui = h.outValue(0xDF8116);
    return ui.size() >= 2 ? Bytes(ui.begin(), ui.begin() + 2) : Bytes{};
}

Bytes inRecord(KernelHarness& h, std::uint32_t name) {
    Tag* out = h.lastOut();
    // Each Find runs only on a found parent, so a missing outcome or record gives empty bytes.
    Tag* record = out != nullptr ? out->Find(tagName(0xFF8105)) : nullptr;
    Tag* t = record != nullptr ? record->Find(tagName(name)) : nullptr;
    return t != nullptr ? t->value : Bytes{};
}

std::string instructions(const KernelHarness& h) {
    std::string out;
    for (const Bytes& c : h.commands) {
        if (c.size() < 2) continue;
        if (!out.empty()) out += ' ';
        // Commands shorter than two bytes are skipped, and the rest are joined with single spaces,
        // as in "A8 B2 AE".
        out += hexOf(Bytes{c[1]});
    }
    return out;
}

}  // namespace mir_test
