// cardsim keys <profile.json>...   writes the CA key database the profiles need
// cardsim dump <profile.json>      runs two transactions on the card and prints
//                                  what an outside checker needs, as JSON
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cardsim/emv_card.h"
#include "cardsim/emv_profile.h"

using namespace cardsim;

namespace {

// Only '/' counts as a separator. A bare file name gives ".", so the files a profile names are
// then looked up in the current directory.
std::string dirOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Relative file names inside a profile resolve against the profile's own directory. A file that
// cannot be read throws ProfileError, which main reports.
EmvProfile load(const std::string& path) {
    const auto files = diskFiles();
    const auto text = files(path);
    if (!text) throw ProfileError("cannot read " + path);
    return loadEmvProfile(*text, dirOf(path), files);
}

// Any answer not ending in 9000 throws, so a dump stops at the first refused command. The status
// word is stripped from what is returned.
Bytes send(EmvCard& card, const Bytes& cmd) {
    Bytes r = card.apdu(cmd);
    if (r.size() < 2 || r[r.size() - 2] != 0x90 || r[r.size() - 1] != 0x00)
        throw std::runtime_error("card refused " + toHex(cmd) + " with " + toHex(r));
    r.resize(r.size() - 2);
    return r;
}

// Builds a command with a one-byte Lc and the data only when data are given, and always ends it
// with Le 00.
Bytes command(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    Bytes c = {cla, ins, p1, p2};
    if (!data.empty()) {
        c.push_back(static_cast<std::uint8_t>(data.size()));
        append(c, data);
    }
    c.push_back(0x00);
    return c;
}

std::string q(const Bytes& b) { return "\"" + toHex(b) + "\""; }

// One transaction in EMV mode with relay resistance and CDA.
std::string transaction(EmvCard& card, const EmvApplication& app, std::uint8_t seed) {
    send(card, command(0x00, 0xA4, 0x04, 0x00, app.aid));
    std::vector<DolEntry> pdol;
    parseDol(app.pdol, pdol);
    Bytes pdolData;
    // PDOL data are filler: each entry's bytes count up from 06, so the same profile always gets
    // the same data.
    for (const auto& e : pdol) {
        for (std::size_t i = 0; i < e.length; ++i) pdolData.push_back(static_cast<std::uint8_t>(0x06 + i));
    }
    // The PDOL data are wrapped in template 83 with a one-byte length, the form GET PROCESSING
    // OPTIONS checks for.
    Bytes gpoData = {0x83, static_cast<std::uint8_t>(pdolData.size())};
    append(gpoData, pdolData);
    const Bytes gpo = send(card, command(0x80, 0xA8, 0x00, 0x00, gpoData));
    std::string records;
    // AFL entries are four bytes: the SFI shifted left by three, the first record, the last
    // record, and a fourth byte not used here. READ RECORD's P2 is the SFI byte with 04 in its low
    // bits. For example, AFL 08 01 02 00 reads records 1 and 2 of SFI 1.
    for (std::size_t i = 0; i + 3 < app.afl.size(); i += 4) {
        for (int r = app.afl[i + 1]; r <= app.afl[i + 2]; ++r) {
            const Bytes rec = send(card, command(0x00, 0xB2, static_cast<std::uint8_t>(r),
                                                 static_cast<std::uint8_t>(app.afl[i] | 0x04), {}));
            records += std::string(records.empty() ? "" : ",") + "{\"sfi\":" + std::to_string(app.afl[i] >> 3) +
                       ",\"record\":" + std::to_string(r) + ",\"data\":" + q(rec) + "}";
        }
    }
    // The seed in the last byte makes the two transactions' entropy, and so their unpredictable
    // numbers, differ.
    const Bytes entropy = {0x11, 0x22, 0x33, seed};
    const Bytes errd = send(card, command(0x80, 0xEA, 0x00, 0x00, entropy));
    std::vector<DolEntry> cdol;
    // at() throws when the application has no CDOL1 (8C); main reports that as an error.
    parseDol(app.data.at(0x8C), cdol);
    Bytes cdolData;
    for (const auto& e : cdol) {
        // The bytes of 9F37 are taken from the four entropy bytes, so the unpredictable number
        // matches the relay-resistance entropy. Every other CDOL1 byte counts up from the seed.
        for (std::size_t i = 0; i < e.length; ++i)
            cdolData.push_back(e.tag == 0x9F37 ? entropy[i % 4] : static_cast<std::uint8_t>(seed + i));
    }
    // P1 90 asks for an ARQC with a CDA signature.
    const Bytes genac = send(card, command(0x80, 0xAE, 0x90, 0x00, cdolData));
    const Bytes ddol = {0xDD, seed, 0x01, 0x02};
    // The DDOL data of INTERNAL AUTHENTICATE carry the seed too, so the two signatures differ.
    const Bytes ia = send(card, command(0x00, 0x88, 0x00, 0x00, ddol));
    return "{\"gpo\":" + q(gpo) + ",\"pdol_data\":" + q(pdolData) + ",\"records\":[" + records +
           "],\"terminal_entropy\":" + q(entropy) + ",\"errd\":" + q(errd) + ",\"cdol1_data\":" + q(cdolData) +
           ",\"unpredictable_number\":" + q(entropy) + ",\"generate_ac\":" + q(genac) + ",\"ddol_data\":" + q(ddol) +
           ",\"internal_authenticate\":" + q(ia) + "}";
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with 2 for usage errors and 1 for any exception thrown while loading or running.
    if (argc < 3) {
        std::fprintf(stderr, "usage: cardsim keys <profile.json>... | cardsim dump <profile.json>\n");
        return 2;
    }
    const std::string what = argv[1];
    try {
        if (what == "keys") {
            std::vector<CaKeyEntry> keys;
            for (int i = 2; i < argc; ++i) {
                // The keys of every profile named go into one document, duplicates included.
                for (const auto& k : load(argv[i]).caKeys) keys.push_back(k);
            }
            std::cout << publicKeysXml(keys);
            return 0;
        }
        if (what == "dump") {
            EmvCard card(load(argv[2]));
            // Only the profile's first application is run.
            const auto& app = card.profile().applications.at(0);
            const std::string first = transaction(card, app, 0x01);
            // reset clears the session state between the two taps; persistent state such as the
            // ATC carries over into the second transaction.
            card.reset();
            const std::string second = transaction(card, app, 0x02);
            std::cout << "{\"aid\":" << q(app.aid) << ",\"transactions\":[" << first << "," << second << "]}\n";
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cardsim: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "unknown command %s\n", what.c_str());
    return 2;
}
