#!/usr/bin/python3
"""An independent protocol peer for the daemon's end-to-end test.

It builds requests and reads answers with the Python flatbuffers runtime and
the code flatc generates from the shared schema, drives a running daemon in
test mode over loopback, and checks the answers. Prints one line per check
and exits 0 when all hold.

Usage: tq_python_client.py <port> <directory of the generated Python code>
"""

import socket
import struct
import sys

import flatbuffers

sys.path.insert(0, sys.argv[2])

from zu.tq.wire import (GetGuiStateRequest, GetGuiStateResponse, HwInfoRequest, HwInfoResponse,  # noqa: E402
                        MifAuthRequest, MifAuthResponse, MifDebitRequest, MifDebitResponse, MifReadRequest,
                        MifReadResponse, MpsInitRequest, MpsInitResponse, MpsMakeTransactionRequest,
                        MpsMakeTransactionResponse, RebootSystemRequest, RebootSystemResponse, Request, Response,
                        SamGetCardSlotCountRequest, SamGetCardSlotCountResponse, SamOpenRequest, SamOpenResponse,
                        SamWriteReadRequest, SamWriteReadResponse, SetDateTimeRequest, SetDateTimeResponse,
                        ShowGUIColoredMessageRequest, ShowGUIColoredMessageResponse, WaitCardRequest,
                        WaitCardResponse)

PORT = int(sys.argv[1])
failures = []


def check(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + (" " + detail if detail else ""))
    if not condition:
        failures.append(name)


def frame(msg_type, build_table):
    b = flatbuffers.Builder(128)
    table = build_table(b) if build_table else None
    Request.Start(b)
    Request.AddMsgType(b, msg_type)
    if table is not None:
        Request.AddMsg(b, table)
    b.FinishSizePrefixed(Request.End(b), b"BFBS")
    return bytes(b.Output())


def vector(b, data):
    return b.CreateByteVector(bytes(data))


class Connection:
    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=30)

    def send(self, data):
        self.sock.sendall(data)

    def receive(self):
        head = self._exactly(4)
        if head is None:
            return None
        (size,) = struct.unpack("<I", head)
        body = self._exactly(size)
        return None if body is None else head + body

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def exchange(self, msg_type, build_table, table_class):
        self.send(frame(msg_type, build_table))
        answer = self.receive()
        assert answer is not None, "no answer"
        assert answer[8:12] == b"BFBS", "identifier"
        root = Response.Response.GetRootAs(answer, 4)
        assert root.MsgType() == msg_type, "answer type %d" % root.MsgType()
        table = table_class()
        union = root.Msg()
        table.Init(union.Bytes, union.Pos)
        return table

    def closed_by_peer(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


def vec_bytes(table, name):
    return bytes(getattr(table, name)(i) for i in range(getattr(table, name + "Length")()))


def make_transaction(c, tlv):
    """One payment with the request TLV (bytes); the response table."""
    def build(b):
        request = vector(b, tlv)
        MpsMakeTransactionRequest.Start(b)
        MpsMakeTransactionRequest.AddRequestTlv(b, request)
        return MpsMakeTransactionRequest.End(b)
    return c.exchange(8, build, MpsMakeTransactionResponse.MpsMakeTransactionResponse)


def main():
    c = Connection()

    t = c.exchange(1, lambda b: (WaitCardRequest.Start(b), WaitCardRequest.AddTimeout(b, 2000),
                                 WaitCardRequest.End(b))[-1], WaitCardResponse.WaitCardResponse)
    check("wait card", t.Result() == 1 and t.CardType() == 0x08 and vec_bytes(t, "CardId") == bytes.fromhex("04A1B2C3"))

    def auth(b):
        key = vector(b, bytes.fromhex("A0A1A2A3A4A5"))
        MifAuthRequest.Start(b)
        MifAuthRequest.AddBlockNum(b, 4)
        MifAuthRequest.AddKeyType(b, 0x60)
        MifAuthRequest.AddKey(b, key)
        return MifAuthRequest.End(b)
    check("authenticate sector 1 with key A", c.exchange(2, auth, MifAuthResponse.MifAuthResponse).Result() == 1)

    def debit(b):
        MifDebitRequest.Start(b)
        MifDebitRequest.AddBlockNum(b, 4)
        MifDebitRequest.AddValue(b, 100)
        return MifDebitRequest.End(b)
    check("debit 100", c.exchange(5, debit, MifDebitResponse.MifDebitResponse).Result() == 1)

    def read(b):
        MifReadRequest.Start(b)
        MifReadRequest.AddBlockNum(b, 4)
        return MifReadRequest.End(b)
    t = c.exchange(3, read, MifReadResponse.MifReadResponse)
    data = vec_bytes(t, "BlockData")
    check("value block holds 900", t.Result() == 1 and struct.unpack("<I", data[0:4])[0] == 900, data.hex())

    def init(b):
        tid = b.CreateString("T0000001")
        MpsInitRequest.Start(b)
        MpsInitRequest.AddTerminalId(b, tid)
        return MpsInitRequest.End(b)
    check("payment initialised", c.exchange(7, init, MpsInitResponse.MpsInitResponse).Result() == 1)

    t = make_transaction(c, bytes.fromhex("9F02060000000001009C01005F2A020643"))
    check("payment approved", t.Result() == 1 and t.EmvStatus() == 0 and
          vec_bytes(t, "ResponseTlv").startswith(bytes.fromhex("9F270140")))

    def sam_open(b):
        SamOpenRequest.Start(b)
        return SamOpenRequest.End(b)
    check("virtual SAM opens", c.exchange(17, sam_open, SamOpenResponse.SamOpenResponse).Result() == 0)

    def sam_apdu(command):
        def build(b):
            req = vector(b, command)
            SamWriteReadRequest.Start(b)
            SamWriteReadRequest.AddRequest(b, req)
            return SamWriteReadRequest.End(b)
        t = c.exchange(19, build, SamWriteReadResponse.SamWriteReadResponse)
        return t.Result(), vec_bytes(t, "Response")
    check("SAM identifier", sam_apdu(bytes.fromhex("00B08105")) == (0, b"T000838\x90\x00"))
    code, cipher = sam_apdu(bytes.fromhex("807A0102081122334455667788"))
    code2, plain = sam_apdu(bytes.fromhex("807A020208") + cipher[:8])
    check("SAM enciphers and deciphers", code == 0 and code2 == 0 and plain == bytes.fromhex("11223344556677889000"))
    check("SAM slot count", c.exchange(20, lambda b: (SamGetCardSlotCountRequest.Start(b),
                                                      SamGetCardSlotCountRequest.End(b))[-1],
                                       SamGetCardSlotCountResponse.SamGetCardSlotCountResponse).Result() == 1)

    t = c.exchange(21, lambda b: (HwInfoRequest.Start(b), HwInfoRequest.End(b))[-1], HwInfoResponse.HwInfoResponse)
    check("hardware information", t.Result() and t.DeviceManufacturer() == b"ZU" and t.DeviceModel() == b"autotests"
          and t.HomeDir() == b"/home/root/ovk")

    def set_time(b):
        v = vector(b, struct.pack("<Q", 1700000000))
        SetDateTimeRequest.Start(b)
        SetDateTimeRequest.AddTime(b, v)
        return SetDateTimeRequest.End(b)
    t = c.exchange(23, set_time, SetDateTimeResponse.SetDateTimeResponse)
    check("clock set (dry run)", t.Result() and t.CurrTimeLength() == 8)
    check("reboot (dry run)", c.exchange(22, lambda b: (RebootSystemRequest.Start(b), RebootSystemRequest.End(b))[-1],
                                         RebootSystemResponse.RebootSystemResponse).Result())
    t = c.exchange(24, lambda b: (GetGuiStateRequest.Start(b), GetGuiStateRequest.End(b))[-1],
                   GetGuiStateResponse.GetGuiStateResponse)
    check("no GUI event", t.EventType() == 1)

    # Outside input that lacks what an operation needs gets its failure answer.
    t = c.exchange(15, lambda b: (ShowGUIColoredMessageRequest.Start(b), ShowGUIColoredMessageRequest.End(b))[-1],
                   ShowGUIColoredMessageResponse.ShowGUIColoredMessageResponse)
    check("message without text refused", not t.Result())
    t = c.exchange(7, lambda b: (MpsInitRequest.Start(b), MpsInitRequest.End(b))[-1], MpsInitResponse.MpsInitResponse)
    check("initialisation without terminal id refused", t.Result() == 100)

    def short_key(b):
        key = vector(b, b"\xA0\xA1")
        MifAuthRequest.Start(b)
        MifAuthRequest.AddBlockNum(b, 4)
        MifAuthRequest.AddKey(b, key)
        return MifAuthRequest.End(b)
    check("short key refused", c.exchange(2, short_key, MifAuthResponse.MifAuthResponse).Result() == 0)

    # Unknown type and a wrong identifier: no answer, the next one is answered.
    unknown = frame(30, lambda b: (HwInfoRequest.Start(b), HwInfoRequest.End(b))[-1])
    bad_id = bytearray(frame(21, lambda b: (HwInfoRequest.Start(b), HwInfoRequest.End(b))[-1]))
    bad_id[8:12] = b"XXXX"
    c.send(unknown + bytes(bad_id))
    t = c.exchange(20, lambda b: (SamGetCardSlotCountRequest.Start(b), SamGetCardSlotCountRequest.End(b))[-1],
                   SamGetCardSlotCountResponse.SamGetCardSlotCountResponse)
    check("unanswered requests skipped", t.Result() == 1)

    # Pipelined requests are answered in order, one whole answer after another.
    burst = b"".join(frame(21, lambda b: (HwInfoRequest.Start(b), HwInfoRequest.End(b))[-1]) for _ in range(20))
    c.send(burst)
    answers = [c.receive() for _ in range(20)]
    check("pipelined answers whole and in order",
          all(a is not None and Response.Response.GetRootAs(a, 4).MsgType() == 21 for a in answers))

    # An oversize frame closes only its own connection; a reset peer ends only itself.
    big = Connection()
    big.send(struct.pack("<I", 102401))
    check("oversize frame closes its connection", big.closed_by_peer())
    reset = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    reset.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    reset.close()
    t = c.exchange(21, lambda b: (HwInfoRequest.Start(b), HwInfoRequest.End(b))[-1], HwInfoResponse.HwInfoResponse)
    check("daemon still serves", bool(t.Result()))

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
