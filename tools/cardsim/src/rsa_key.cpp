/*
 * Holds an RSA private key's modulus, public exponent and private exponent as OpenSSL big numbers
 * and applies raw modular exponentiation to blocks of the modulus's byte length. fromPemFile reads
 * a whole file and passes its text to fromPem, which parses a PEM private key, rejects anything
 * but RSA, copies n, e and d into Impl and fixes the block width. privateOp and publicOp both run
 * Impl::op, with d or e as the exponent, so no padding is added: callers must build the complete
 * block.
 */
#include "cardsim/rsa_key.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace cardsim {

namespace {
// BN_clear_free wipes the number before releasing it, so the private exponent is not left in freed
// memory.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr getParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("RSA key lacks a parameter");
    return BnPtr(bn);
}

// Writes the number big-endian and left-pads it with zeros to exactly width bytes; e.g. 0x0102 at
// width 4 gives 00 00 01 02. A number that needs more than width bytes yields an empty result.
Bytes toBytes(const BIGNUM* bn, int width) {
    Bytes out(static_cast<std::size_t>(width));
    if (BN_bn2binpad(bn, out.data(), width) != width) return {};
    return out;
}
}  // namespace

struct RsaKey::Impl {
    BnPtr n, e, d;
    int width = 0;

    // The block must be exactly width bytes and, read as a big-endian number, below n. Wrong input
    // or an OpenSSL failure returns an empty result rather than throwing.
    Bytes op(const Bytes& block, const BIGNUM* exp) const {
        if (static_cast<int>(block.size()) != width) return {};
        BnPtr in(BN_bin2bn(block.data(), width, nullptr));
        BnPtr out(BN_new());
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
        if (!in || !out || !ctx || BN_cmp(in.get(), n.get()) >= 0) return {};
        if (BN_mod_exp(out.get(), in.get(), exp, n.get(), ctx.get()) != 1) return {};
        return toBytes(out.get(), width);
    }
};

RsaKey::RsaKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    modulus_ = toBytes(impl_->n.get(), impl_->width);
    // The exponent keeps its minimal length, e.g. 65537 becomes 01 00 01, while the modulus is
    // always width bytes.
    exponent_ = toBytes(impl_->e.get(), BN_num_bytes(impl_->e.get()));
}
RsaKey::RsaKey(RsaKey&&) noexcept = default;
RsaKey& RsaKey::operator=(RsaKey&&) noexcept = default;
RsaKey::~RsaKey() = default;

RsaKey RsaKey::fromPem(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) throw std::runtime_error("out of memory");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) throw std::runtime_error("not an RSA private key");
    auto impl = std::make_unique<Impl>();
    impl->n = getParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
    impl->e = getParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
    impl->d = getParam(key.get(), OSSL_PKEY_PARAM_RSA_D);
    // A 1024-bit modulus gives width 128, which is then the length every op input and output must
    // have.
    impl->width = BN_num_bytes(impl->n.get());
    return RsaKey(std::move(impl));
}

RsaKey RsaKey::fromPemFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read key file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return fromPem(text.str());
}

Bytes RsaKey::privateOp(const Bytes& block) const { return impl_->op(block, impl_->d.get()); }
Bytes RsaKey::publicOp(const Bytes& block) const { return impl_->op(block, impl_->e.get()); }

}  // namespace cardsim
