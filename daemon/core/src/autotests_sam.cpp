#include "autotests_sam.h"

#include <array>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

namespace zu {
namespace tq {

// Test data of the automatic test rig, never used outside that mode.
const char* const AutotestsSAM::kTestKeyHex = "404142434445464748494A4B4C4D4E4F";

namespace {

const std::array<std::uint8_t, 4> kVerify = {0x00, 0x20, 0x00, 0x80};
const std::array<std::uint8_t, 4> kReadBinary = {0x00, 0xB0, 0x81, 0x05};
const std::array<std::uint8_t, 4> kEncipher = {0x80, 0x7A, 0x01, 0x02};
const std::array<std::uint8_t, 4> kDecipher = {0x80, 0x7A, 0x02, 0x02};
const std::array<std::uint8_t, 4> kSelect = {0x00, 0xA4, 0x04, 0x00};

bool decodeHex(const std::string& text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = text[i + j];
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return false;
            value = value * 16 + digit;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

// One block of two-key triple DES in CBC with a zero IV (equal to ECB for a
// single block). Returns false when the key is not set.
bool cipherBlock(const std::vector<std::uint8_t>& key, bool encipher, const std::uint8_t* in,
                 std::uint8_t* out) {
    if (key.size() != 16) return false;
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    const std::uint8_t iv[8] = {0};
    if (EVP_CipherInit_ex(ctx.get(), EVP_des_ede_cbc(), nullptr, key.data(), iv, encipher ? 1 : 0) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &written, in, 8) != 1 || written != 8) return false;
    return true;
}

}  // namespace

AutotestsSAM::AutotestsSAM() : keyHex_(kTestKeyHex) {}

AutotestsSAM::AutotestsSAM(std::string keyHex) : keyHex_(std::move(keyHex)) {}

int AutotestsSAM::samOpen(int) {
    identifier_ = "T000838";
    std::vector<std::uint8_t> key;
    if (!decodeHex(keyHex_, key) || key.size() != 16) return 4;
    key_ = std::move(key);
    return 0;
}

int AutotestsSAM::samWriteRead(int, const std::vector<std::uint8_t>& command, std::vector<std::uint8_t>& answer) {
    answer.clear();
    const auto matches = [&command](const std::array<std::uint8_t, 4>& header) {
        return command.size() >= 4 && std::memcmp(command.data(), header.data(), 4) == 0;
    };
    if (matches(kVerify) || matches(kSelect)) {
        answer = {0x90, 0x00};
        return 0;
    }
    if (matches(kReadBinary)) {
        answer.assign(identifier_.begin(), identifier_.end());
        answer.push_back(0x90);
        answer.push_back(0x00);
        return 0;
    }
    const bool encipher = matches(kEncipher);
    if (encipher || matches(kDecipher)) {
        // The data is the Lc bytes after the header, cut to what the command
        // really holds and to one block; shorter data is zero-padded.
        const std::size_t lc = command.size() > 4 ? command[4] : 0;
        const std::size_t available = command.size() > 5 ? command.size() - 5 : 0;
        const std::size_t n = std::min<std::size_t>(std::min(lc, available), 8);
        std::uint8_t in[8] = {0};
        if (n > 0) std::memcpy(in, command.data() + 5, n);
        std::uint8_t out[8] = {0};
        if (!cipherBlock(key_, encipher, in, out)) {
            // Before samOpen there is no key: 69 85 (conditions of use not
            // satisfied) instead of data made from no key.
            answer = {0x69, 0x85};
            return 0;
        }
        answer.assign(out, out + 8);
        answer.push_back(0x90);
        answer.push_back(0x00);
        return 0;
    }
    answer = {0x6D, 0x00};
    return 0;
}

}  // namespace tq
}  // namespace zu
