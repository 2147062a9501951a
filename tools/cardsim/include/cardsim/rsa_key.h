#pragma once
// An RSA key pair of the test PKI, with the raw operations the EMV formats
// use (no padding: the EMV blocks carry their own framing).
#include <memory>
#include <string>

#include "cardsim/bytes.h"
#include "zu_cardsim_export.h"

namespace cardsim {

class ZU_CARDSIM_EXPORT RsaKey {
public:
    // Reads a PEM private key. Throws std::runtime_error when it cannot.
    static RsaKey fromPem(const std::string& pem);
    static RsaKey fromPemFile(const std::string& path);

    RsaKey(RsaKey&&) noexcept;
    RsaKey& operator=(RsaKey&&) noexcept;
    ~RsaKey();

    const Bytes& modulus() const { return modulus_; }
    const Bytes& exponent() const { return exponent_; }  // public exponent, shortest form
    // block^d mod n; the block must have the modulus length and be below it.
    // Returns the result left-padded to the modulus length, or empty.
    Bytes privateOp(const Bytes& block) const;
    // block^e mod n, same rules.
    Bytes publicOp(const Bytes& block) const;

private:
    struct Impl;
    explicit RsaKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    Bytes modulus_;
    Bytes exponent_;
};

}  // namespace cardsim
