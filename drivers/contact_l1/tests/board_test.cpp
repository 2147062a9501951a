#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "board.h"
#include "driver_fixture.h"

using namespace bkr_emvl1_ct;
using testutil::simulated_driver;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(BoardRevision, ComesFromTheFirstWordOfTheFile) {
    cardsim::board_sim sim(-1, false);
    const std::string file = sim.root() + "/rev";
    const std::pair<const char*, hw_revs> cases[] = {
        {"kardo-c\n", hw_rev_kardo},       {"kardo-d rev 4\n", hw_rev_kardo}, {"kardo-t-a\n", hw_rev_ta},
        {"kardo-b", hw_rev_ta},            {"kardo-t-b\n", hw_rev_tb},        {"kardo-x\n", hw_rev_unknown},
        {"\nkardo-c\n", hw_rev_unknown},   {"", hw_rev_unknown},              {"kardo-c\nkardo-t-b\n", hw_rev_kardo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::ofstream(file, std::ios::trunc) << c.first;
        EXPECT_EQ(read_hw_revision(file), c.second);
    }
    EXPECT_EQ(read_hw_revision(sim.root() + "/missing"), hw_rev_unknown);
}

// With no test variable set the driver runs the device: its folders and
// files, the i2c program, an 11.2 ms wait for the ATR and the ISO 7816 ioctl.
TEST(BoardSettings, UnsetVariablesGiveTheDevicesOwn) {
    for (const char* name : {"BKR_CONTACT_L1_GPIO_ROOT", "BKR_CONTACT_L1_HWREVISION", "BKR_CONTACT_L1_DEVICE_DIR",
                             "BKR_CONTACT_L1_I2CSET", "BKR_CONTACT_L1_ATR_WAIT_US", "BKR_CONTACT_L1_ISO7816"})
        ::unsetenv(name);
    const board_settings s = board_settings::from_environment();
    EXPECT_EQ(s.gpio_root, "/sys/class/gpio");
    EXPECT_EQ(s.hwrevision_file, "/etc/hwrevision");
    EXPECT_EQ(s.device_dir, "/dev");
    EXPECT_EQ(s.i2cset, "i2cset");
    EXPECT_EQ(s.atr_first_byte_us, 11200);
    using port_call = int (*)(int, const iso7816_config&);
    const port_call* call = s.iso7816.target<port_call>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(*call, &iso7816_ioctl);
}

TEST(BoardLines, PinNamesGiveSysfsNumbers) {
    EXPECT_EQ(gpio_pin_number("PA17"), 17);
    EXPECT_EQ(gpio_pin_number("PB31"), 63);
    EXPECT_EQ(gpio_pin_number("PC0"), 64);
    EXPECT_EQ(gpio_pin_number("PD29"), 125);
    EXPECT_EQ(gpio_pin_number("gpio502"), 502);
    EXPECT_EQ(gpio_pin_number("X1"), -1);
    EXPECT_EQ(gpio_pin_number("PA"), -1);
}

struct SlotCase {
    int revision;
    int open[3];
    int probe[3];
};

// Open and probe per board: the card slot exists only on the first board;
// without a recognised revision nothing opens.
TEST(BoardSlots, OpenAndProbePerRevision) {
    const SlotCase cases[] = {
        {0, {0, 0, 0}, {0, 0, 0}},
        {1, {-8, 0, 0}, {-9, 0, 0}},
        {2, {-8, 0, 0}, {-9, 0, 0}},
        {-1, {-8, -8, -8}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        simulated_driver d(c.revision);
        for (std::uint8_t slot = 0; slot < 3; ++slot) {
            EXPECT_EQ(open_scr(*d.scr, slot), c.open[slot]) << int(slot);
            EXPECT_EQ(probe_scr(*d.scr, slot), c.probe[slot]) << int(slot);
        }
        EXPECT_EQ(open_scr(*d.scr, 3), -8);
    }
}

// On the first board and on one of no known revision alike.
TEST(BoardSlots, CardPresenceFollowsItsLine) {
    for (int revision : {0, -1}) {
        SCOPED_TRACE(revision);
        simulated_driver d(revision);
        EXPECT_EQ(probe_scr(*d.scr, 0), 0);
        d.sim.set_card_present(false);
        EXPECT_EQ(probe_scr(*d.scr, 0), -9);
        EXPECT_EQ(probe_scr(*d.scr, 1), 0);  // SAMs are always there
        d.sim.set_card_present(true);
        EXPECT_EQ(probe_scr(*d.scr, 0), 0);
    }
}

TEST(BoardSlots, ProbeFailsWhileThePresenceLineIsNotExported) {
    simulated_driver d(-1, false);
    EXPECT_EQ(probe_scr(*d.scr, 0), -8);
    EXPECT_EQ(open_scr(*d.scr, 0), -8);
}

// A backend whose every operation fails the way a line operation does.
struct FailingBackend final : sys::hardware::abstract {
    int open_scr(std::uint8_t) override { throw std::runtime_error("gpio set value error"); }
    int close_scr(std::uint8_t) override { throw std::runtime_error("gpio set value error"); }
    int start_scr(std::uint8_t) override { throw std::runtime_error("gpio set value error"); }
    int stop_scr(std::uint8_t) override { throw std::runtime_error("gpio set value error"); }
    bool probe_scr(std::uint8_t) override { throw std::runtime_error("gpio get value error"); }
    int apdu(std::uint8_t, const std::uint8_t*, int, std::uint8_t*, int*) override {
        throw std::runtime_error("write");
    }
    int get_atr(std::uint8_t, std::uint8_t*, int*) override { throw std::runtime_error("atr"); }
};

// Every plain operation turns an exception into -8: none reports success.
TEST(BoardSlots, FailedOperationsNeverAnswerSuccess) {
    FailingBackend b;
    std::uint8_t buf[40];
    int len = 0;
    const std::uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    EXPECT_EQ(open_scr(b, 1), -8);
    EXPECT_EQ(close_scr(b, 1), -8);
    EXPECT_EQ(start_scr(b, 1), -8);
    EXPECT_EQ(stop_scr(b, 1), -8);
    EXPECT_EQ(probe_scr(b, 1), -8);
    EXPECT_EQ(apdu(b, 1, cmd, 5, buf, &len), -8);
    EXPECT_EQ(get_atr(b, 1, buf, &len), -8);
    // The real backend: stopping a slot whose lines are not there.
    simulated_driver d(-1, false);
    EXPECT_EQ(stop_scr(*d.scr, 0), -8);
}

TEST(BoardSlots, SlotRecordsStartClosed) {
    simulated_driver d(0);
    std::uint8_t buf[40];
    int len = 0;
    EXPECT_EQ(get_atr(*d.scr, 0, buf, &len), -99);
    EXPECT_EQ(get_atr(*d.scr, 3, buf, &len), -8);
    const std::uint8_t cmd[] = {0x00, 0xA4, 0x04, 0x00};
    EXPECT_EQ(apdu(*d.scr, 0, cmd, 4, buf, &len), -99);
    EXPECT_EQ(start_scr(*d.scr, 0), -8);  // not opened
    EXPECT_EQ(close_scr(*d.scr, 0), -1);
    ASSERT_EQ(open_scr(*d.scr, 0), 0);
    EXPECT_EQ(apdu(*d.scr, 0, cmd, 4, buf, &len), -99);  // opened, not started
    EXPECT_EQ(close_scr(*d.scr, 0), 0);
    EXPECT_EQ(close_scr(*d.scr, 0), -1);  // the descriptor is not closed twice
}

// Lines already in the folder are used as they are; missing ones are exported
// through the export file (here a FIFO whose reader makes the pin folder).
TEST(BoardLines, ExportsOnlyMissingPins) {
    {
        simulated_driver d(0);
        EXPECT_EQ(open_scr(*d.scr, 0), 0);  // there is no export file to write
        EXPECT_EQ(slurp(d.sim.gpio_root() + "/PB31/direction"), "out");
    }
    simulated_driver d(0, false);
    const std::string root = d.sim.gpio_root();
    ASSERT_EQ(::mkfifo((root + "/export").c_str(), 0644), 0);
    const int fifo = ::open((root + "/export").c_str(), O_RDWR | O_NONBLOCK);
    std::atomic<bool> stop{false};
    std::multiset<std::string> exported;
    std::string pending;
    std::thread reader([&] {
        while (!stop) {
            char buf[16];
            const ssize_t n = ::read(fifo, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
                const std::string number = pending.substr(0, eol);
                exported.insert(number);
                const std::string name = number == "17" ? "PA17" : number == "63" ? "PB31" : "PC0";
                ::mkdir((root + "/" + name).c_str(), 0755);
                std::ofstream(root + "/" + name + "/direction") << "in";
                std::ofstream(root + "/" + name + "/value") << "1";
            }
        }
    });
    // Here the pin folder appears a moment after the write (sysfs makes it at
    // once): give the driver a few tries.
    int r = -8;
    for (int i = 0; i < 100 && r != 0; ++i) {
        r = open_scr(*d.scr, 0);
        if (r != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(r, 0);
    stop = true;
    reader.join();
    const std::multiset<std::string> first = exported;
    char buf[64];
    while (::read(fifo, buf, sizeof buf) > 0) {
        // repeats from the tries above
    }
    // Once the pins are there, opening again exports nothing.
    EXPECT_EQ(open_scr(*d.scr, 0), 0);
    EXPECT_LE(::read(fifo, buf, sizeof buf), 0);
    ::close(fifo);
    for (const char* n : {"17", "63", "64"}) EXPECT_GE(first.count(n), 1u) << n;
}

TEST(BoardLines, TaBoardSuppliesThroughTheI2cRegister) {
    simulated_driver d(1);
    ASSERT_EQ(open_scr(*d.scr, 1), 0);
    EXPECT_EQ(start_scr(*d.scr, 1), 0);  // no card inserted: no ATR
    std::lock_guard<std::mutex> lock(d.mu);
    ASSERT_GE(d.commands.size(), 2u);
    EXPECT_EQ(d.commands[0], "i2cset -f -y -m 0x80 1 0x5b 0x65 0x00");
    EXPECT_EQ(d.commands[1], "i2cset -f -y -m 0x80 1 0x5b 0x65 0xff");
    EXPECT_EQ(d.commands.back(), "i2cset -f -y -m 0x80 1 0x5b 0x65 0x00");  // stopped again
}

}  // namespace
