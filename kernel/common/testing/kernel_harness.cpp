/*
 * Runs a kernel under test with the harness standing in as its process, database and services, and
 * a simulated card answering its commands. attach wires a kernel to the harness's state. start
 * loads an ACT's kernel configuration into the database and calls the starter. run drains the
 * signal queue, sending card commands to the card or to scripted answers and kernel signals to
 * dispatch. Outcome signals go to the test's lists and callbacks. The manager's context-free
 * callbacks reach the harness running now, or else the newest one alive.
 */
#include "kernel_harness.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cardsim/bytes.h"
#include "cardsim/emv_profile.h"
#include "kernel_core/apdu.h"
#include "kernel_core/tag_info.h"

namespace kernel_test {

// Throws on text fromHex rejects, so a typo in test data fails loudly instead of giving empty
// bytes.
Bytes hex(const std::string& text) {
    auto v = cardsim::fromHex(text);
    if (!v) throw std::invalid_argument("bad hex: " + text);
    return *v;
}

std::string hexOf(const Bytes& bytes) { return cardsim::toHex(bytes); }

// Tag's name string is the number's bytes from high to low with leading zero bytes dropped. For
// example, 0x9F27 gives the two chars 9F 27 and 0xFF8106 gives three; 0 gives an empty name.
std::string tagName(std::uint32_t number) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char b = char((number >> shift) & 0xFF);
        if (b != 0 || !out.empty()) out.push_back(b);
    }
    return out;
}

// Replaces the first object with that name, else appends, so first-appearance order is kept.
void setObject(Objects& objects, std::uint32_t name, const Bytes& value) {
    for (auto& o : objects) {
        if (o.first == name) {
            o.second = value;
            return;
        }
    }
    objects.emplace_back(name, value);
}

Objects withChanges(Objects base, const Objects& changes) {
    for (const auto& c : changes) setObject(base, c.first, c.second);
    return base;
}

namespace {

// Root for the share/cardsim files: ZU_SOURCE_DIR when set, else the working directory.
std::string sourceDir() {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    return root != nullptr ? root : ".";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The manager's callbacks are plain functions without a context: they reach
// the harness whose kernel runs now (run and start say which), else the one
// built last of those alive, so harnesses built side by side (two replays in
// one benchmark) each give their kernel their own configuration and random
// bytes.
std::vector<KernelHarness*>& alive() {
    static std::vector<KernelHarness*> harnesses;
    return harnesses;
}
KernelHarness* running = nullptr;
KernelHarness* current() { return running != nullptr ? running : alive().empty() ? nullptr : alive().back(); }
// Gives managerGetCfg a Tag* slot to point at when no harness is alive.
Tag* noConfig = nullptr;

// Makes a harness the one the callbacks reach while its kernel runs.
class Running {
public:
    // Restores the previous running harness on scope exit, so a nested run returns to the outer
    // one.
    explicit Running(KernelHarness* h) : previous_(running) { running = h; }
    ~Running() { running = previous_; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    KernelHarness* previous_;
};

Tag** managerGetCfg() {
    KernelHarness* h = current();
    return h != nullptr ? &h->config : &noConfig;
}
// Sends through the manager interface are dropped.
void managerSend(int, int, Tag*) {}
_PROCESS_MANAGER_INTERFACE harnessManager{managerGetCfg, managerSend, nullptr, nullptr, nullptr};

}  // namespace

// Registers itself as the newest live harness and fills the tag dictionary once per process.
// Random and ioctl services go through current() to whichever harness runs.
KernelHarness::KernelHarness()
    : Process(PROCESS_K, &harnessManager), actAid(hex("A0000000041010")), actRid(hex("A000000004")) {
    alive().push_back(this);
    static bool dictionaryReady = false;
    if (!dictionaryReady) {
        TagInfoMap::InitializeKnownTags();
        dictionaryReady = true;
    }
    database.Clear();
    services.random = [](int count) { return current()->randomBytes(count); };
    services.ioctl = [](int type, const ByteVector& in, ByteVector& out) {
        KernelHarness* h = current();
        return h->ioctl ? h->ioctl(type, in, out) : -1;
    };
    // Unpooled, since the destructor deletes it itself.
    config = Tag::Create(tagName(0xFF01), false);
}

// Must precede start, which calls no starter before it. Selects the kernel's tag dictionary,
// points the kernel at this harness's state, clears the database and resets the kernel.
void KernelHarness::attach(KernelBase& kernel, std::uint8_t kernelId, std::function<void(Tag*)> starter) {
    kernel_ = &kernel;
    starter_ = std::move(starter);
    actKernelId = kernelId;
    TagInfoMap::SelectKernel(kernelId);
    database.Clear();
    kernel.services = &services;
    kernel.database = &database;
    kernel.process = this;
    kernel.selectedCombination = &combination;
    kernel.kernelState = &state;
    kernel.exchangeTrace = &trace;
    kernel.kernelId = kernelId;
    kernel.reset();
}

// Does nothing without an attached kernel; the destructor relies on that.
void KernelHarness::detach() {
    if (kernel_ == nullptr) return;
    kernel_->stopTimer();
    kernel_->reset();
    kernel_ = nullptr;
}

Tag* KernelHarness::installCardCaKey() {
    // at(0) throws std::out_of_range when the profile has no CA key.
    const cardsim::CaKeyEntry& ca = card->profile().caKeys.at(0);
    // Not pooled: the configuration outlives every transaction's pool.
    Tag* bf36 = config->Add(Tag::Create(tagName(0xBF33), false))->Add(Tag::Create(tagName(0xBF36), false));
    bf36->Add(Tag::Create(tagName(0x9F36), ca.rid, false));
    Tag* key = bf36->Add(Tag::Create(tagName(0xBF41), false))->Add(Tag::Create(tagName(0xBF34), false));
    key->Add(Tag::Create(tagName(0x9F3B), Bytes{ca.index}, false));
    key->Add(Tag::Create(tagName(0x9F3D), Bytes{0x01}, false));
    key->Add(Tag::Create(tagName(0x9F3E), ca.modulus, false));
    key->Add(Tag::Create(tagName(0x9F3F), ca.exponent, false));
    bf36->Add(Tag::Create(tagName(0xBF38), false));
    return bf36;
}

// Each entry pairs a PAN with its sequence number (5F34), both as hex text that hex() parses or
// rejects by throwing.
Tag* KernelHarness::installExceptionFile(const std::vector<std::pair<std::string, std::string>>& entries) {
    Tag* file = config->Add(Tag::Create(tagName(0xBF43), false));
    for (const auto& e : entries) {
        Tag* entry = file->Add(Tag::Create(tagName(0xBF44), false));
        entry->Add(Tag::Create(tagName(0x5A), hex(e.first), false));
        entry->Add(Tag::Create(tagName(0x5F34), hex(e.second), false));
    }
    return file;
}

// The kernel is detached before config is deleted, and the harness leaves alive() so current() no
// longer reaches it.
KernelHarness::~KernelHarness() {
    detach();
    delete config;
    config = nullptr;
    Tag::clearPool();
    auto& all = alive();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

// A queued length is used once, then randomLength when non-negative, else count; a negative entry
// means count. Bytes count up from randomSeed across calls: seed 5 and count 3 give 05 06 07 and
// leave 8.
Bytes KernelHarness::randomBytes(int count) {
    int n = randomLength >= 0 ? randomLength : count;
    if (!randomLengths.empty()) {
        n = randomLengths.front() >= 0 ? randomLengths.front() : count;
        randomLengths.erase(randomLengths.begin());
    }
    Bytes out;
    for (int i = 0; i < n; ++i) out.push_back(randomSeed++);
    return out;
}

// The lock guards queue across threads, and notify_all wakes a pop waiting in run.
void KernelHarness::Send(int destination, Tag* signal) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back({destination, signal});
    }
    ready.notify_all();
}

// Destination 2 is the one run dispatches to the kernel.
void KernelHarness::post(Tag* signal) { Send(2, signal); }

bool KernelHarness::pop(Queued& q, int waitMs) {
    std::unique_lock<std::mutex> lock(mutex);
    // Waits only when the queue is empty and waitMs is positive; with 0, run stops once the queue
    // drains.
    if (queue.empty() && waitMs > 0) {
        ready.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !queue.empty(); });
    }
    if (queue.empty()) return false;
    q = queue.front();
    queue.pop_front();
    return true;
}

std::string KernelHarness::cardsimFile(const std::string& name) {
    return readFile(sourceDir() + "/share/cardsim/" + name);
}

void KernelHarness::useCard(const std::string& profileFile,
                            const std::function<void(cardsim::EmvProfile&)>& tweak) {
    useCardJson(cardsimFile(profileFile), tweak);
}

// Each edit replaces only the first occurrence of its text, and missing text throws. The card's CA
// key is then added to the configuration.
void KernelHarness::useCardEdited(const std::string& profileFile, const Edits& edits,
                                  const std::function<void(cardsim::EmvProfile&)>& tweak) {
    std::string json = cardsimFile(profileFile);
    for (const auto& e : edits) {
        const std::size_t at = json.find(e.first);
        if (at == std::string::npos) throw std::invalid_argument("not in the profile: " + e.first);
        json.replace(at, e.first.size(), e.second);
    }
    useCardJson(json, tweak);
    installCardCaKey();
}

void KernelHarness::useCardJson(const std::string& json, const std::function<void(cardsim::EmvProfile&)>& tweak) {
    const std::string dir = sourceDir() + "/share/cardsim";
    cardsim::EmvProfile p = cardsim::loadEmvProfile(json, dir, cardsim::diskFiles());
    if (tweak) tweak(p);
    card = std::make_unique<cardsim::EmvCard>(std::move(p));
    reselectCard();
}

// SELECTs the first application as 00 A4 04 00 Lc AID 00, so a 7-byte AID makes 13 bytes. The
// answer must start with 6F and read as one TLV before its two status bytes, and that value
// becomes fci.
void KernelHarness::reselectCard() {
    if (!card) throw std::runtime_error("no card");
    card->reset();
    const Bytes aid = card->profile().applications.at(0).aid;
    Bytes select(5 + aid.size() + 1, 0x00);
    select[1] = 0xA4;
    select[2] = 0x04;
    select[4] = std::uint8_t(aid.size());
    std::copy(aid.begin(), aid.end(), select.begin() + 5);
    const Bytes r = card->apdu(select);
    int pos = 0;
    std::string name;
    int off = 0;
    std::uint32_t len = 0;
    if (r.size() < 4 || r[0] != 0x6F || Tag::Read(r.data(), std::uint32_t(r.size() - 2), pos, name, off, len) != 0)
        throw std::runtime_error("card did not select: " + hexOf(r));
    fci = Tag::Create(tagName(0xBF35), r.data() + off, len, true);
}

// The ACT holds BF2E (kernel id, AID, and FF0F with the RID and an FF0C of kernel configuration),
// the optional bf35 and a BF36 of terminal data.
Tag* KernelHarness::makeAct(Tag* bf35, const std::vector<std::pair<std::uint32_t, Bytes>>& kernelConfig,
                            const std::vector<std::pair<std::uint32_t, Bytes>>& terminalData) {
    Tag* act = Tag::Create(tagname::ACT, true);
    Tag* bf2e = act->Add(Tag::Create(tagName(0xBF2E), true));
    bf2e->Add(Tag::Create(tagName(0x9F2A), Bytes{actKernelId}, true));
    bf2e->Add(Tag::Create(tagName(0x4F), actAid, true));
    Tag* ff0f = bf2e->Add(Tag::Create(tagName(0xFF0F), true));
    ff0f->Add(Tag::Create(tagName(0x9F36), actRid, true));
    Tag* ff0c = ff0f->Add(Tag::Create(tagName(0xFF0C), true));
    for (const auto& kv : kernelConfig) ff0c->Add(Tag::Create(tagName(kv.first), kv.second, true));
    if (bf35 != nullptr) act->Add(bf35);
    Tag* bf36 = act->Add(Tag::Create(tagName(0xBF36), true));
    for (const auto& kv : terminalData) bf36->Add(Tag::Create(tagName(kv.first), kv.second, true));
    return act;
}

// Only FF0C's children are copied, as clones, into the freshly cleared database before the starter
// runs.
void KernelHarness::start(Tag* act) {
    Running self(this);
    // The dictionary of this harness's kernel, whichever harness ran before.
    if (kernel_ != nullptr) TagInfoMap::SelectKernel(kernel_->kernelId);
    database.Clear();
    combination = act->Find(tagName(0xBF2E));
    if (combination != nullptr) {
        if (Tag* ff0f = combination->Find(tagName(0xFF0F))) {
            if (Tag* ff0c = ff0f->Find(tagName(0xFF0C))) {
                for (auto& kv : ff0c->children) database.SetTag(Tag::Clone(kv.second, true));
            }
        }
    }
    if (starter_) {
        const auto begin = std::chrono::steady_clock::now();
        starter_(act);
        kernelTime += std::chrono::steady_clock::now() - begin;
    }
}

// Every command is recorded, and a hold returning true leaves it unanswered. A scripted answer
// with neither an L1 error nor a response falls back to the card and defaultTimeTakenUs.
void KernelHarness::deliverCommand(Tag* ca) {
    commands.push_back(ca->value);
    if (hold && hold(ca->value)) return;
    CardAnswer a;
    if (answer) a = answer(ca->value);
    if (a.l1Error == 0 && a.rapdu.empty()) {
        if (!card) throw std::runtime_error("no card and no scripted answer for " + hexOf(ca->value));
        a.rapdu = card->apdu(ca->value);
        a.timeTakenUs = defaultTimeTakenUs;
    }
    // Set before posting so the kernel reads this answer's time.
    Apdu::TimeTaken = a.timeTakenUs;
    if (a.l1Error != 0) {
        post(Tag::Create(tagname::L1RSP, Bytes{std::uint8_t(a.l1Error)}, true));
    } else {
        post(Tag::Create(tagname::RA, a.rapdu, true));
    }
}

// Loops until the queue stays empty for waitMs, so signals posted from inside are drained in the
// same call. Returns only how many signals were dispatched to the kernel.
int KernelHarness::run(int waitMs) {
    Running self(this);
    int delivered = 0;
    Queued q{};
    while (pop(q, waitMs)) {
        switch (q.destination) {
        case 0:
            if (q.signal->TagOf(tagname::CA)) deliverCommand(q.signal);
            break;
        case 2:
            // The kernel process adds these letters to the trace itself.
            if (q.signal->TagOf(tagname::DET)) trace.insert(trace.end(), {'D', 'T'});
            if (q.signal->TagOf(tagname::RA)) trace.insert(trace.end(), {'R', 'A'});
            if (q.signal->TagOf(tagname::L1RSP)) trace.insert(trace.end(), {'L', 'R'});
            if (q.signal->TagOf(tagname::STOP)) trace.insert(trace.end(), {'S', 'T'});
            // With state 0 or no kernel, a signal is traced but neither dispatched nor counted.
            if (state != 0 && kernel_ != nullptr) {
                const auto begin = std::chrono::steady_clock::now();
                kernel_->dispatch(state, q.signal);
                kernelTime += std::chrono::steady_clock::now() - begin;
                ++delivered;
            }
            break;
        case 1:
            if (q.signal->TagOf(tagname::MSG)) messages.push_back(q.signal);
            break;
        case 4:
            toMain.push_back(q.signal);
            if (q.signal->TagOf(tagname::OUT)) outs.push_back(q.signal);
            // A DEK goes only to terminal; other signals go to mainProcess, and any reply returns
            // to the kernel.
            if (q.signal->TagOf(tagname::DEK)) {
                deks.push_back(q.signal);
                if (terminal) {
                    if (Tag* det = terminal(q.signal)) post(det);
                }
            } else if (mainProcess) {
                if (Tag* reply = mainProcess(q.signal)) post(reply);
            }
            break;
        default:
            break;
        }
    }
    return delivered;
}

Bytes KernelHarness::outValue(std::uint32_t name) {
    Tag* out = lastOut();
    Tag* t = out != nullptr ? out->Find(tagName(name)) : nullptr;
    return t != nullptr ? t->value : Bytes{};
}

Bytes KernelHarness::outDiscretionary(std::uint32_t name) {
    Tag* out = lastOut();
    Tag* dd = out != nullptr ? out->Find(tagName(0xFF8106)) : nullptr;
    Tag* t = dd != nullptr ? dd->Find(tagName(name)) : nullptr;
    return t != nullptr ? t->value : Bytes{};
}

std::vector<Bytes> KernelHarness::outValues(std::uint32_t name) {
    std::vector<Bytes> all;
    Tag* out = lastOut();
    if (out == nullptr) return all;
    auto range = out->children.equal_range(tagName(name));
    for (auto it = range.first; it != range.second; ++it) all.push_back(it->second->value);
    return all;
}

// The high nibble of DF8129's first byte in the last OUT, so 0x30 gives 3; -1 when it is absent.
int KernelHarness::status() const {
    if (outs.empty()) return -1;
    Tag* o = outs.back()->Find(tagName(0xDF8129));
    return o != nullptr && !o->value.empty() ? o->value[0] >> 4 : -1;
}

Bytes KernelHarness::inRecord(std::uint32_t name) {
    Tag* out = lastOut();
    Tag* record = out != nullptr ? out->Find(tagName(0xFF8105)) : nullptr;
    Tag* t = record != nullptr ? record->Find(tagName(name)) : nullptr;
    return t != nullptr ? t->value : Bytes{};
}

std::vector<std::uint8_t> KernelHarness::instructions() const {
    std::vector<std::uint8_t> ins;
    for (const auto& c : commands)
        if (c.size() > 1) ins.push_back(c[1]);
    return ins;
}

// Answers only commands with that INS, leaving others to the card. In the card's response it finds
// the first byte pair equal to the tag with a length of 1..127. It then flips the lowest bit of
// that value's last byte, so 9F36 02 00 07 becomes 9F36 02 00 06. h is captured by reference and
// must outlive the function.
std::function<CardAnswer(const Bytes&)> flippedValue(KernelHarness& h, std::uint8_t ins, std::uint16_t tag) {
    return [&h, ins, tag](const Bytes& cmd) {
        CardAnswer a;
        if (cmd.size() < 2 || cmd[1] != ins) return a;
        a.rapdu = h.card->apdu(cmd);
        Bytes& r = a.rapdu;
        for (std::size_t i = 0; i + 3 < r.size(); ++i) {
            if (r[i] != (tag >> 8) || r[i + 1] != (tag & 0xFF) || r[i + 2] == 0 || r[i + 2] > 0x7F) continue;
            if (i + 2 + r[i + 2] < r.size()) r[i + 2 + r[i + 2]] ^= 0x01;
            break;
        }
        return a;
    };
}

// Replaces any previous answer; since 6985 is a response, the card is never asked.
void KernelHarness::refuseEveryCommand() {
    answer = [](const Bytes&) {
        CardAnswer a;
        a.rapdu = {0x69, 0x85};
        return a;
    };
}

}  // namespace kernel_test
