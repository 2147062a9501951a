/*
 * Drives the card-interface lines through sysfs GPIO files. A pin is exported by number, given a
 * direction, and then written or read. Each step is a single write to one attribute, and any
 * failure is thrown as std::runtime_error. The board revision is read once in the constructor. It
 * then decides, for every later call, which row of the device table is used and which pins
 * prepare, select, cmdvcc, rstin and probe touch. The line calls write pins that prepare exports,
 * so on a pin never exported they throw.
 */
#include "board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace bkr_emvl1_ct {

namespace {

// Card slot and multiplexed SAMs (revisions 0 and 3).
constexpr const char* kScrOff = "PA17";
constexpr const char* kScrCmdvcc = "PB31";
constexpr const char* kScrRstin = "PC0";
// Some names recur across boards (PA16 is a SAM chip select here and the TA enable line below).
// Only the set matching the revision is ever used.
constexpr const char* kSamCs0 = "PA16";
constexpr const char* kSamCs1 = "PB25";
constexpr const char* kSamCmdvcc = "PC30";
constexpr const char* kSamRstin = "PD29";
constexpr const char* kSamMux = "PB24";
// TA board.
constexpr const char* kTaIsoEnable = "PA16";
constexpr const char* kTaSamSelect = "PB29";
constexpr const char* kTaIsoReset = "PB31";
constexpr const char* kTaSam12Select = "PC0";
constexpr const char* kTaIsoVddSelect = "gpio502";
// TB board.
constexpr const char* kTbSam1Cmdvcc = "PC29";
constexpr const char* kTbSam1Rstin = "PC7";
constexpr const char* kTbSam2Cmdvcc = "PB24";
constexpr const char* kTbSam2Rstin = "PB25";

// One row per hw_revs value and one column per slot. On the multiplexed board both SAMs share one
// device, and the unknown row has none, so device_path answers an empty string there.
const char* const kDevices[4][3] = {
    {"ttyS5", "ttyS7", "ttyS7"},
    {"ttyS5", "ttyS5", "ttyS5"},
    {"ttyS8", "ttyS9", "ttyS8"},
    {nullptr, nullptr, nullptr},
};

// A sysfs attribute is written in one write(); it is never created here.
bool write_file(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    // A write cut by a signal is retried. A short write still counts as failure, and so does a
    // failing close.
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    const bool ok = n == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace

// Only the first space-separated word of the first line counts. A missing or empty file, or any
// unlisted word, gives hw_rev_unknown, which the line code handles like the multiplexed board with
// a card slot.
hw_revs read_hw_revision(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return hw_rev_unknown;
    const std::string word = line.substr(0, line.find(' '));
    if (word == "kardo-c" || word == "kardo-d") return hw_rev_kardo;
    if (word == "kardo-t-a" || word == "kardo-b") return hw_rev_ta;
    if (word == "kardo-t-b") return hw_rev_tb;
    return hw_rev_unknown;
}

// Each port letter counts 32 pins: PB31 gives 1 * 32 + 31 = 63, and PA16 gives 16. The digits
// after the prefix must be one to six decimals, so PB, P1 or gpio12a give -1.
int gpio_pin_number(const std::string& name) {
    auto digits = [](const std::string& s, std::size_t from) {
        if (from >= s.size() || s.size() - from > 6) return -1;
        int v = 0;
        for (std::size_t i = from; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    if (name.size() >= 3 && name[0] == 'P' && name[1] >= 'A' && name[1] <= 'Z') {
        const int n = digits(name, 2);
        return n < 0 ? -1 : (name[1] - 'A') * 32 + n;
    }
    if (name.rfind("gpio", 0) == 0) return digits(name, 4);
    return -1;
}

// An existing entry under the root is taken as already exported, and nothing is written. Otherwise
// the number from gpio_pin_number is written.
void gpio::export_pin(const std::string& name) const {
    struct stat st;
    if (::stat((root_ + "/" + name).c_str(), &st) == 0) return;
    // One line per write, as `echo N > export` does.
    if (!write_file(root_ + "/export", std::to_string(gpio_pin_number(name)) + "\n"))
        throw std::runtime_error("export error");
}

void gpio::unexport_pin(const std::string& name) const {
    if (!write_file(root_ + "/unexport", name + "\n")) throw std::runtime_error("unexport error");
}

void gpio::set_direction(const std::string& name, bool out) const {
    if (!write_file(root_ + "/" + name + "/direction", out ? "out" : "in"))
        throw std::runtime_error("gpio set dir error");
}

void gpio::set_value(const std::string& name, int value) const {
    if (!write_file(root_ + "/" + name + "/value", value ? "1" : "0"))
        throw std::runtime_error("gpio set value error");
}

// Anything that does not parse as an integer throws rather than reading as 0.
int gpio::get_value(const std::string& name) const {
    std::ifstream in(root_ + "/" + name + "/value");
    int v = 0;
    if (!(in >> v)) throw std::runtime_error("gpio get value error");
    return v;
}

// The revision file is read only here, so a later change to it is not seen by this object.
board::board(const board_settings& settings)
    : settings_(settings), gpio_(settings.gpio_root), rev_(read_hw_revision(settings.hwrevision_file)) {}

// Example: with device_dir /dev on the TB revision, slot 1 gives /dev/ttyS9, while slot 3 gives an
// empty string.
std::string board::device_path(std::uint8_t slot) const {
    if (slot > 2 || kDevices[rev_][slot] == nullptr) return {};
    return settings_.device_dir + "/" + kDevices[rev_][slot];
}

// The direction is set before the value, so the value is written to a pin already configured as an
// output.
void board::output(const char* name, int value) const {
    gpio_.set_direction(name, true);
    gpio_.set_value(name, value);
}

void board::prepare(std::uint8_t slot, bool keep_supply) const {
    switch (rev_) {
    case hw_rev_kardo:
    case hw_rev_unknown:
        // The card slot's kScrOff stays an input, since probe reads it. Supply 1 and reset 0 mean
        // supply off and reset held.
        if (slot == 0) {
            for (const char* n : {kScrOff, kScrCmdvcc, kScrRstin}) gpio_.export_pin(n);
            gpio_.set_direction(kScrOff, false);
            output(kScrCmdvcc, 1);
            output(kScrRstin, 0);
        } else {
            for (const char* n : {kSamCs0, kSamCs1, kSamCmdvcc, kSamRstin, kSamMux}) gpio_.export_pin(n);
            // Both chip selects go low first, so no SAM is routed until select raises one. With
            // keep_supply, the shared supply and reset are left as the other SAM uses them.
            output(kSamMux, 0);
            output(kSamCs0, 0);
            output(kSamCs1, 0);
            if (!keep_supply) {
                output(kSamCmdvcc, 1);
                output(kSamRstin, 0);
            }
            select(slot);
        }
        break;
    case hw_rev_ta:
        // TA and TB have no card slot, so slot 0 throws here.
        if (slot == 0) throw std::runtime_error("TA: SCR not supported");
        for (const char* n : {kTaIsoEnable, kTaSamSelect, kTaIsoReset, kTaSam12Select, kTaIsoVddSelect})
            gpio_.export_pin(n);
        output(kTaIsoEnable, 0);
        output(kTaSamSelect, 1);
        if (!keep_supply) output(kTaIsoReset, 0);
        // slot - 1 maps SAM 1 to 0 and SAM 2 to 1, the same levels that select writes.
        output(kTaSam12Select, slot - 1);
        output(kTaIsoVddSelect, 1);
        select(slot);
        break;
    case hw_rev_tb:
        if (slot == 0) throw std::runtime_error("TB: SCR not supported");
        // On TB each SAM has its own supply and reset pins, so keep_supply changes nothing and
        // there is nothing to select.
        gpio_.export_pin(slot == 1 ? kTbSam1Cmdvcc : kTbSam2Cmdvcc);
        gpio_.export_pin(slot == 1 ? kTbSam1Rstin : kTbSam2Rstin);
        output(slot == 1 ? kTbSam1Cmdvcc : kTbSam2Cmdvcc, 1);
        output(slot == 1 ? kTbSam1Rstin : kTbSam2Rstin, 0);
        break;
    }
}

void board::select(std::uint8_t slot) const {
    // The card slot has lines of its own and needs no routing.
    if (slot == 0) return;
    switch (rev_) {
    case hw_rev_kardo:
    case hw_rev_unknown:
        if (slot == 1) {
            // One select is lowered before the other is raised, so this call never drives both
            // high at once.
            gpio_.set_value(kSamCs1, 0);
            gpio_.set_value(kSamCs0, 1);
        } else {
            gpio_.set_value(kSamCs0, 0);
            gpio_.set_value(kSamCs1, 1);
        }
        break;
    case hw_rev_ta:
        gpio_.set_value(kTaSam12Select, slot == 1 ? 0 : 1);
        break;
    case hw_rev_tb:
        break;
    }
}

// The TA and TB boards have no card slot: slot 0 has no lines there, and a
// stop of slot 0 must not reach a SAM's supply or reset.
void board::cmdvcc(std::uint8_t slot, int value) const {
    if (slot == 0 && (rev_ == hw_rev_ta || rev_ == hw_rev_tb)) return;
    switch (rev_) {
    case hw_rev_kardo:
    case hw_rev_unknown:
        gpio_.set_value(slot == 0 ? kScrCmdvcc : kSamCmdvcc, value);
        break;
    case hw_rev_ta:
        // On TA the supply is one I2C register shared by both SAMs and set through a shell
        // command. The slot plays no part here, and without a runner nothing is done.
        if (settings_.run_command)
            settings_.run_command(settings_.i2cset + (value ? " -f -y -m 0x80 1 0x5b 0x65 0x00"
                                                            : " -f -y -m 0x80 1 0x5b 0x65 0xff"));
        break;
    case hw_rev_tb:
        gpio_.set_value(slot == 1 ? kTbSam1Cmdvcc : kTbSam2Cmdvcc, value);
        break;
    }
}

void board::rstin(std::uint8_t slot, int value) const {
    if (slot == 0 && (rev_ == hw_rev_ta || rev_ == hw_rev_tb)) return;
    switch (rev_) {
    case hw_rev_kardo:
    case hw_rev_unknown:
        gpio_.set_value(slot == 0 ? kScrRstin : kSamRstin, value);
        break;
    case hw_rev_ta:
        // Both TA SAMs share this one reset line.
        gpio_.set_value(kTaIsoReset, value);
        break;
    case hw_rev_tb:
        gpio_.set_value(slot == 1 ? kTbSam1Rstin : kTbSam2Rstin, value);
        break;
    }
}

// Only the multiplexed board's card slot has a detect line, and it counts as present when kScrOff
// reads 1. SAM slots are reported present without a check, and on TA and TB slot 0 is absent.
bool board::probe(std::uint8_t slot) const {
    if (rev_ == hw_rev_ta || rev_ == hw_rev_tb) return slot == 1 || slot == 2;
    if (slot != 0) return true;
    return gpio_.get_value(kScrOff) == 1;
}

}  // namespace bkr_emvl1_ct
