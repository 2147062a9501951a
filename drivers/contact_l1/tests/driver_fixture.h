// A driver backend wired to a simulated board: GPIO folder, revision file
// and pseudo-terminals of a board_sim, the ISO 7816 port call recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "bkr_scr.h"
#include "card_sim.h"
#include "wrappers.h"

namespace testutil {

using bkr_emvl1_ct::sys::hardware::bkr::bkr_scr;

struct simulated_driver {
    explicit simulated_driver(int revision, bool create_pins = true) : sim(revision, create_pins) {
        bkr_emvl1_ct::board_settings s;
        s.gpio_root = sim.gpio_root();
        s.hwrevision_file = sim.hwrevision_file();
        s.device_dir = sim.device_dir();
        // Generous: the simulator shares a loaded machine with other tests.
        s.atr_first_byte_us = cardsim::board_sim::kLoadedAtrWaitUs;
        s.iso7816 = [this](int, const bkr_emvl1_ct::iso7816_config& c) {
            std::lock_guard<std::mutex> lock(mu);
            port_calls.push_back(c);
            return -1;  // as on a pseudo-terminal
        };
        s.run_command = [this](const std::string& command) {
            {
                std::lock_guard<std::mutex> lock(mu);
                commands.push_back(command);
            }
            return sim.i2c(command);
        };
        scr = std::make_unique<bkr_scr>(s);
    }

    // Puts a card with this answer to reset (and script) into the slot and opens the slot.
    int open_with(std::uint8_t slot, const cardsim::bytes& atr, const std::vector<cardsim::action>& script = {}) {
        cardsim::card k;
        k.cold_atr = atr;
        k.script = script;
        sim.insert(slot, k);
        return bkr_emvl1_ct::open_scr(*scr, slot);
    }

    bkr_emvl1_ct::iso7816_config last_port_call() {
        std::lock_guard<std::mutex> lock(mu);
        return port_calls.empty() ? bkr_emvl1_ct::iso7816_config{} : port_calls.back();
    }

    // Runs one APDU; the response, or its failure code as a one-element marker.
    int exchange(std::uint8_t slot, const cardsim::bytes& command, cardsim::bytes& response) {
        std::uint8_t out[400];
        int len = -1;
        const int r = bkr_emvl1_ct::apdu(*scr, slot, command.data(), static_cast<int>(command.size()), out, &len);
        response.clear();
        if (r == 0) {
            EXPECT_GE(len, 0);
            EXPECT_LE(len, 300);
            response.assign(out, out + len);
        }
        return r;
    }

    void expect_script_played(int slot) {
        EXPECT_TRUE(sim.wait_script_done(slot));
        EXPECT_TRUE(sim.failures().empty()) << ::testing::PrintToString(sim.failures());
    }

    cardsim::board_sim sim;
    std::mutex mu;
    std::vector<bkr_emvl1_ct::iso7816_config> port_calls;
    std::vector<std::string> commands;
    std::unique_ptr<bkr_scr> scr;
};

}  // namespace testutil
