"""Independent one-way functions of integrated data storage, from the scheme's
definition, on the platform's cryptography package. Prints OWHF2 and
OWHF2AES of the arguments in hex: ds_id oid pd."""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    TripleDES = algorithms.TripleDES


def doubled(b):
    return ((b >> 4) * 10 + (b & 0x0F)) * 2 % 256


def owhf2(ds_id, oid, pd):
    n = len(ds_id)
    kl = bytes(doubled(ds_id[i]) for i in range(6)) + oid[4:6]
    kr = bytes(doubled(ds_id[n - 6 + i]) for i in range(6)) + oid[6:8]
    enc = Cipher(TripleDES(kl + kr), modes.ECB()).encryptor()
    r = enc.update(bytes(a ^ b for a, b in zip(oid, pd))) + enc.finalize()
    return bytes(a ^ b for a, b in zip(r, pd))


def owhf2aes(ds_id, oid, c):
    key = bytes(11 - len(ds_id)) + ds_id + oid[4:8] + b"\x3f"
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    y = enc.update(c + oid) + enc.finalize()
    return bytes(a ^ b for a, b in zip(y[:8], c))


ds_id, oid, pd = (bytes.fromhex(a) for a in sys.argv[1:4])
print(owhf2(ds_id, oid, pd).hex().upper(), owhf2aes(ds_id, oid, pd).hex().upper())
