// Command APDUs into the EMV card engine: every input is a sequence of
// commands, each a length byte followed by that many bytes. The card must
// answer each with at least SW1 SW2 and never read past a command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "cardsim/emv_card.h"

namespace {

// Generates a fresh RSA key of the given size and returns its private key as PEM text; the string
// copies the memory BIO's buffer before BIO_free, because p points into it.
std::string pemOf(unsigned bits) {
    EVP_PKEY* key = EVP_RSA_gen(bits);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return s;
}

const char* kProfile = R"({"applications":[{"aid":"A0000000041010","label":"MC","priority":1,
 "fci":{"9F38":"9F1A02"},"gpo":{"aip":"1981","afl":"1001010118010200"},
 "records":[{"sfi":2,"record":1,"tags":["5A","8C","9F4A"]},{"sfi":3,"record":1,"tags":["8F","90","92","9F32"]},
            {"sfi":3,"record":2,"tags":["9F46","9F47","9F48"]}],
 "data":{"5A":"5413330089010011","8C":"9F02069F37049F3501","9F4A":"82","9F10":"0110"},
 "get_data":["9F36","9F17","9F50"],"put_data":["9F50"],"card_key":"00112233445566778899AABBCCDDEEFF","pin":"1234",
 "pki":{"rid":"A000000004","ca_index":"F1","ca_key":"ca","issuer_key":"issuer","icc_key":"icc"}}]})";

// The profile's pki block names its keys "ca", "issuer" and "icc", and the file source answers
// exactly those three names with the keys made here; any other path is missing.
std::unique_ptr<cardsim::EmvCard> makeCard() {
    const std::string ca = pemOf(1408), issuer = pemOf(1152), icc = pemOf(1024);
    const cardsim::FileSource files = [&](const std::string& path) -> std::optional<std::string> {
        if (path == "ca") return ca;
        if (path == "issuer") return issuer;
        if (path == "icc") return icc;
        return std::nullopt;
    };
    return std::make_unique<cardsim::EmvCard>(cardsim::loadEmvProfile(kProfile, "", files));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the card and its three RSA keys are built once, on the first input, rather than
    // for every input.
    static auto card = makeCard();
    // Called before each input's commands.
    card->reset();
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t n = data[pos++];
        // pos never exceeds size here, so size - pos cannot wrap; a command cut short ends the
        // input, e.g. size 5 with a first byte of 10 gives pos 1 and 10 > 4, so nothing is sent.
        if (n > size - pos) break;
        const cardsim::Bytes cmd(data + pos, data + pos + n);
        pos += n;
        // An answer shorter than two bytes lacks SW1 SW2, and aborting makes the fuzzer report the
        // input.
        if (card->apdu(cmd).size() < 2) std::abort();
    }
    return 0;
}
