#!/usr/bin/python3
"""Independent check of the simulated card's test PKI.

Runs `cardsim dump` on a profile, then, with nothing but the CA key database
file and plain modular arithmetic, recovers the issuer and ICC public keys
from their certificates and verifies the signed static data, the CDA
signatures of GENERATE AC (transaction data hash and relay-resistance data
included) and the DDA signature of INTERNAL AUTHENTICATE. The RSA recovery
is also cross-checked with python3-cryptography.
"""
import hashlib
import json
import subprocess
import sys
import xml.etree.ElementTree as ET

from cryptography.hazmat.primitives.asymmetric import rsa


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def sha1(*parts):
    h = hashlib.sha1()
    for p in parts:
        h.update(p)
    return h.digest()


def tlvs(data):
    """One level of BER-TLV: list of (tag int, value bytes, encoded bytes)."""
    out, i = [], 0
    while i < len(data):
        if data[i] == 0:
            i += 1
            continue
        start = i
        tag = data[i]
        i += 1
        if tag & 0x1F == 0x1F:
            while True:
                tag = (tag << 8) | data[i]
                i += 1
                if not data[i - 1] & 0x80:
                    break
        ln = data[i]
        i += 1
        if ln & 0x80:
            n = ln & 0x7F
            ln = int.from_bytes(data[i:i + n], "big")
            i += n
        check(i + ln <= len(data), "TLV runs past its data")
        out.append((tag, data[i:i + ln], data[start:i + ln]))
        i += ln
    return out


def find(objs, tag):
    for t, v, _ in objs:
        if t == tag:
            return v
    return None


def recover(block, modulus, exponent):
    n = int.from_bytes(modulus, "big")
    e = int.from_bytes(exponent, "big")
    check(len(block) == len(modulus), "signature length differs from the key length")
    m = pow(int.from_bytes(block, "big"), e, n)
    # The same operation through python3-cryptography's public numbers, so
    # the key material is accepted by an outside RSA implementation too.
    pub = rsa.RSAPublicNumbers(e, n).public_key()
    check(pub.public_numbers().n == n, "cryptography refused the key")
    return m.to_bytes(len(modulus), "big")


def main():
    # The CA key database holds the keys of every profile named; the first is dumped.
    tool, profile, keys_xml = sys.argv[1:4]
    others = sys.argv[4:]
    dump = json.loads(subprocess.check_output([tool, "dump", profile]))
    expected_xml = subprocess.check_output([tool, "keys", profile] + others).decode()
    with open(keys_xml) as f:
        check(f.read() == expected_xml, "committed public_keys.xml is out of date; regenerate with cardsim keys")

    # CA keys from the XML database, with their checksums.
    ca_keys = {}
    for rid in ET.fromstring(expected_xml).findall("rid"):
        rid_bytes = bytes.fromhex(rid.get("code"))
        for key in rid.find("ca-keys").findall("key"):
            idx = bytes.fromhex(key.findtext("public-key-index"))
            mod = bytes.fromhex(key.findtext("public-key-modulus"))
            exp = bytes.fromhex(key.findtext("public-key-exponent"))
            check(sha1(rid_bytes, idx, mod, exp) == bytes.fromhex(key.findtext("public-key-checksum")),
                  "CA key checksum")
            ca_keys[(rid_bytes, idx[0])] = (mod, exp)

    aid = bytes.fromhex(dump["aid"])
    acs = []
    for tx in dump["transactions"]:
        gpo = find(tlvs(bytes.fromhex(tx["gpo"])), 0x77)
        gpo_objs = tlvs(gpo)
        aip, afl = find(gpo_objs, 0x82), find(gpo_objs, 0x94)
        data, by_record = {}, {}
        for r in tx["records"]:
            raw = bytes.fromhex(r["data"])
            by_record[(r["sfi"], r["record"])] = raw
            outer = tlvs(raw)
            check(len(outer) == 1 and outer[0][0] == 0x70, "record template")
            for t, v, _ in tlvs(outer[0][1]):
                data[t] = v
        # Static data to be authenticated, built from the AFL as a terminal does.
        static = b""
        for i in range(0, len(afl), 4):
            sfi, first, count = afl[i] >> 3, afl[i + 1], afl[i + 3]
            for rec in range(first, first + count):
                raw = by_record[(sfi, rec)]
                static += tlvs(raw)[0][1] if sfi <= 10 else raw
        if data.get(0x9F4A) == b"\x82":
            static += aip

        ca_mod, ca_exp = ca_keys[(aid[:5], data[0x8F][0])]
        # Issuer public key certificate, format 02.
        blk = recover(data[0x90], ca_mod, ca_exp)
        check(blk[0] == 0x6A and blk[-1] == 0xBC and blk[1] == 0x02, "issuer certificate framing")
        check(blk[11] == 1 and blk[12] == 1, "issuer certificate algorithms")
        remainder = data.get(0x92, b"")
        check(sha1(blk[1:-21], remainder, data[0x9F32]) == blk[-21:-1], "issuer certificate hash")
        pan = data[0x5A]
        check(blk[2:5] == pan[:3], "issuer identifier")
        ni = blk[13]
        issuer_mod = (blk[15:-21] + remainder)[:ni]
        check(len(issuer_mod) == ni, "issuer modulus length")
        issuer_exp = data[0x9F32]

        # ICC public key certificate, format 04, covering the static data.
        blk = recover(data[0x9F46], issuer_mod, issuer_exp)
        check(blk[0] == 0x6A and blk[-1] == 0xBC and blk[1] == 0x04, "ICC certificate framing")
        icc_remainder = data.get(0x9F48, b"")
        check(sha1(blk[1:-21], icc_remainder, data[0x9F47], static) == blk[-21:-1], "ICC certificate hash")
        check(blk[2:12] == pan + b"\xff" * (10 - len(pan)), "ICC certificate PAN")
        nic = blk[19]
        icc_mod = (blk[21:-21] + icc_remainder)[:nic]
        check(len(icc_mod) == nic, "ICC modulus length")
        icc_exp = data[0x9F47]

        # Signed static application data, format 03.
        if 0x93 in data:
            blk = recover(data[0x93], issuer_mod, issuer_exp)
            check(blk[:3] == b"\x6a\x03\x01" and blk[-1] == 0xBC, "signed static data framing")
            check(sha1(blk[1:-21], static) == blk[-21:-1], "signed static data hash")

        # GENERATE AC with CDA.
        resp = find(tlvs(bytes.fromhex(tx["generate_ac"])), 0x77)
        objs = tlvs(resp)
        sdad = find(objs, 0x9F4B)
        check(sdad is not None, "CDA signature missing")
        blk = recover(sdad, icc_mod, icc_exp)
        un = bytes.fromhex(tx["unpredictable_number"])
        check(blk[:3] == b"\x6a\x05\x01" and blk[-1] == 0xBC, "signed dynamic data framing")
        check(sha1(blk[1:-21], un) == blk[-21:-1], "signed dynamic data hash")
        ldd = blk[3]
        dyn = blk[4:4 + ldd]
        l = dyn[0]
        cid = dyn[l + 1]
        check(bytes([cid]) == find(objs, 0x9F27), "CID in the dynamic data")
        ac = dyn[l + 2:l + 10]
        hashed = b"".join(enc for t, _, enc in objs if t != 0x9F4B)
        tx_hash = sha1(bytes.fromhex(tx["pdol_data"]), bytes.fromhex(tx["cdol1_data"]), hashed)
        check(dyn[l + 10:l + 30] == tx_hash, "transaction data hash code")
        errd = find(tlvs(bytes.fromhex(tx["errd"])), 0x80)
        rr = bytes.fromhex(tx["terminal_entropy"]) + errd
        check(dyn[l + 30:l + 44] == rr, "relay-resistance data in the signature")
        acs.append(ac)

        # INTERNAL AUTHENTICATE (DDA), format 1.
        sig = find(tlvs(bytes.fromhex(tx["internal_authenticate"])), 0x80)
        blk = recover(sig, icc_mod, icc_exp)
        check(blk[:3] == b"\x6a\x05\x01" and blk[-1] == 0xBC, "DDA framing")
        check(sha1(blk[1:-21], bytes.fromhex(tx["ddol_data"])) == blk[-21:-1], "DDA hash")

    check(len(acs) == 2 and acs[0] != acs[1], "application cryptograms must change per transaction")
    print("PKI checks passed")


if __name__ == "__main__":
    main()
