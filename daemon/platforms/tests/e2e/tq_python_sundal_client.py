#!/usr/bin/python3
"""The independent protocol peer against the daemon on the external vending
terminal's platform, with the terminal simulator holding a MIFARE Classic
card that turns into an EMV card for the payment.

Usage: tq_python_sundal_client.py <port> <generated Python code> <folder of tq_python_client.py>
                                  <simulator control port>
"""

import json
import socket
import sys

sys.path.insert(0, sys.argv[3])
import tq_python_client as tq  # noqa: E402
from zu.tq.wire import (HwInfoRequest, HwInfoResponse, MifAuthRequest, MifAuthResponse,  # noqa: E402
                        MifReadRequest, MifReadResponse, SamGetCardSlotCountRequest, SamGetCardSlotCountResponse,
                        SamOpenRequest, SamOpenResponse,
                        SamWriteReadRequest, SamWriteReadResponse, WaitCardRequest, WaitCardResponse)


def terminal(request):
    """One request to the simulator's control port."""
    with socket.create_connection(("127.0.0.1", int(sys.argv[4])), timeout=30) as s:
        s.sendall((json.dumps(request) + "\n").encode())
        return json.loads(s.makefile().readline())


def main():
    c = tq.Connection()
    t = c.exchange(21, lambda b: (HwInfoRequest.Start(b), HwInfoRequest.End(b))[-1], HwInfoResponse.HwInfoResponse)
    tq.check("external terminal", t.Result() and t.DeviceManufacturer() == b"kesta" and t.DeviceModel() == b"sundal"
             and t.SystemVersion() == b"1.0.0" and t.SerialNumber() == b"SN-0001" and t.Platform() == b"sundal"
             and t.ReaderConnection() == b"127.0.0.1")

    terminal({"op": "set", "token": {"type": 3, "id": "04A1B2C3"},
              "mifare_block": {"block": 6, "hex": "48656C6C6F2C207465726D696E616C21"}})
    t = c.exchange(1, lambda b: (WaitCardRequest.Start(b), WaitCardRequest.AddTimeout(b, 1000),
                                 WaitCardRequest.End(b))[-1], WaitCardResponse.WaitCardResponse)
    tq.check("MIFARE card", t.Result() == 1 and t.CardType() == 0x88 and
             tq.vec_bytes(t, "CardId") == bytes.fromhex("04A1B2C3"))

    def auth(b):
        key = tq.vector(b, bytes.fromhex("FFFFFFFFFFFF"))
        MifAuthRequest.Start(b)
        MifAuthRequest.AddBlockNum(b, 5)
        MifAuthRequest.AddKeyType(b, 0x61)
        MifAuthRequest.AddKey(b, key)
        return MifAuthRequest.End(b)
    tq.check("authenticate sector 1 with key B", c.exchange(2, auth, MifAuthResponse.MifAuthResponse).Result() == 1)
    t = c.exchange(3, lambda b: (MifReadRequest.Start(b), MifReadRequest.AddBlockNum(b, 6), MifReadRequest.End(b))[-1],
                   MifReadResponse.MifReadResponse)
    tq.check("read block 6", t.Result() == 1 and tq.vec_bytes(t, "BlockData") == b"Hello, terminal!")

    terminal({"op": "set", "token": {"type": 1, "id": "04A1B2C3"},
              "transaction": {"status": 2, "tags": [[0x9F27, "00"], [0x60000015, "14"]]}})

    t = tq.make_transaction(c, bytes.fromhex("9F0206000000000250" "9F0306000000000000" "9C0100" "5F2A020643"
                                             "9A03261214" "9F2103100000"))
    tq.check("the terminal's result flags decide the status", t.Result() == 1 and t.EmvStatus() == 119,
             "status %d" % t.EmvStatus())
    tq.check("result TLV", tq.vec_bytes(t, "ResponseTlv") ==
             bytes.fromhex("9F270100" "6000001501" "14" "9F350125" "9F0306000000000000"))

    tq.check("five SAM slots", c.exchange(20, lambda b: (SamGetCardSlotCountRequest.Start(b),
                                                         SamGetCardSlotCountRequest.End(b))[-1],
                                          SamGetCardSlotCountResponse.SamGetCardSlotCountResponse).Result() == 5)
    t = c.exchange(17, lambda b: (SamOpenRequest.Start(b), SamOpenRequest.AddSlotNum(b, 1), SamOpenRequest.End(b))[-1],
                   SamOpenResponse.SamOpenResponse)
    tq.check("SAM 1 powered", t.Result() == 0)

    def sam_apdu(b):
        req = tq.vector(b, bytes.fromhex("0084000008"))
        SamWriteReadRequest.Start(b)
        SamWriteReadRequest.AddSlotNum(b, 1)
        SamWriteReadRequest.AddRequest(b, req)
        return SamWriteReadRequest.End(b)
    terminal({"op": "set", "sam_answers": {"0084000008": "01020304050607089000"}})
    t = c.exchange(19, sam_apdu, SamWriteReadResponse.SamWriteReadResponse)
    tq.check("SAM challenge", t.Result() == 0 and tq.vec_bytes(t, "Response") == bytes.fromhex("01020304050607089000"))
    records = terminal({"op": "records", "clear": True})["records"]
    sam = [r["fields"] for r in records if r["module"] == 2]
    tq.check("SAM 1 is the terminal's card slot 2", sam == [{"slot": 2}, {"slot": 2, "apdu": "0084000008"}],
             json.dumps(sam))
    return 1 if tq.failures else 0


if __name__ == "__main__":
    sys.exit(main())
