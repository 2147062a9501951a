#!/usr/bin/python3
"""A stand-in reader daemon for the client library's tests.

It speaks the daemon protocol over loopback TCP with the Python flatbuffers
runtime and code that flatc generates here from the same schema, so the wire
format is checked by a runtime the client does not share. Every request is
decoded from its own transcription of the field ids and written as one JSON
line to the log; every answer is derived from the request so the client's
decoding can be checked. A few request values steer misbehaviour (silence,
split, oversize, doubled or late answers, an empty frame first, a stray byte,
a wrong type, a closed connection).

Prints "PORT <n>" once listening; exits when its standard input closes.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import flatbuffers
from flatbuffers import number_types as N
from flatbuffers.table import Table

U8, BOOL, U16, U32, I32, STR, BYTES, COORD = "u8", "bool", "u16", "u32", "i32", "str", "bytes", "coord"
SCALARS = {U8: N.Uint8Flags, BOOL: N.BoolFlags, U16: N.Uint16Flags, U32: N.Uint32Flags, I32: N.Int32Flags}

# Field lists in id order: (name, kind); ("x", ("union", table)) takes ids n and n+1.
GUI_STATES = {
    1: [("isCardInfoButtonToShow", BOOL), ("cardInfoButtonTxt", STR), ("isSbpPayButtonToShow", BOOL),
        ("sbpPayButtonTxt", STR), ("qrCodeTxt", STR), ("cssClass", STR), ("qrCodeScreenCoord", COORD)],
    13: [("txt", STR), ("ledState", U16), ("cssClass", STR)],
    14: [("txt", STR), ("buttonTxt", STR), ("ledState", U16), ("cssClass", STR)],
    15: [("captionTxt", STR), ("qrCodeTxt", STR), ("buttonTxt", STR), ("cssClass", STR)],
}
SOUNDS = {1: [("category", STR)], 2: [("error_num", STR)], 3: []}
REQUESTS = {
    1: [("timeout", U32)],
    2: [("block_num", U32), ("key_type", U8), ("key", BYTES)],
    3: [("block_num", U32)],
    4: [("block_num", U32), ("block_data", BYTES)],
    5: [("block_num", U32), ("value", U32)],
    6: [("from_block", U32), ("to_block", U32)],
    7: [("terminal_id", STR)],
    8: [("request_tlv", BYTES)],
    9: [("data", BYTES)],
    10: [], 11: [], 12: [],
    13: [("mwt", U32)],
    14: [("state", ("union", GUI_STATES))],
    15: [("message", STR), ("led_state", U32), ("timeout", U32), ("code", U32), ("css_class", STR)],
    16: [("message", STR), ("led_state", U32), ("timeout_answer", BOOL), ("timeout", U32), ("code", U32),
         ("css_class", STR)],
    17: [("slot_num", I32)],
    18: [("slot_num", I32)],
    19: [("slot_num", I32), ("request", BYTES)],
    20: [], 21: [], 22: [],
    23: [("time", BYTES)],
    24: [],
    25: [("volume", U16)],
    26: [("sound", ("union", SOUNDS))],
    27: [("fileName", STR)],
    28: [],
    29: [("message", STR), ("timeout", U32), ("css_class", STR)],
}


def decode(tab, fields):
    out = {}
    fid = 0
    for name, kind in fields:
        if isinstance(kind, tuple):  # union: type at fid, table at fid + 1
            to = tab.Offset(4 + 2 * fid)
            uo = tab.Offset(4 + 2 * (fid + 1))
            utype = tab.Get(N.Uint8Flags, to + tab.Pos) if to else 0
            if to:
                out[name + "_type"] = utype
            if uo:
                sub = Table(bytearray(), 0)
                tab.Union(sub, uo)
                out[name] = decode(sub, kind[1].get(utype, []))
            fid += 2
            continue
        o = tab.Offset(4 + 2 * fid)
        fid += 1
        if not o:
            continue
        if kind in SCALARS:
            out[name] = tab.Get(SCALARS[kind], o + tab.Pos)
        elif kind == STR:
            out[name] = tab.String(o + tab.Pos).decode("utf-8", "replace")
        elif kind == BYTES:
            start, n = tab.Vector(o), tab.VectorLen(o)
            out[name] = bytes(tab.Bytes[start:start + n]).hex()
        elif kind == COORD:
            p = o + tab.Pos
            out[name] = [tab.Get(N.Int32Flags, p + 4 * i) for i in range(3)]
    return out


def build_table(b, fields):
    """fields: list of (id, kind, value); None values are left out."""
    offsets = {}
    for fid, kind, value in fields:
        if value is None:
            continue
        if kind == STR:
            offsets[fid] = b.CreateString(value)
        elif kind == BYTES:
            offsets[fid] = b.CreateByteVector(bytes(value))
    b.StartObject(max([f[0] for f in fields], default=-1) + 1)
    for fid, kind, value in fields:
        if value is None:
            continue
        if fid in offsets:
            b.PrependUOffsetTRelativeSlot(fid, offsets[fid], 0)
        elif kind == BOOL:
            b.PrependBoolSlot(fid, value, False)
        elif kind == U8:
            b.PrependUint8Slot(fid, value, 0)
        elif kind == U16:
            b.PrependUint16Slot(fid, value, 0)
        elif kind == I32:
            b.PrependInt32Slot(fid, value, 0)
        elif kind == "table":
            b.PrependUOffsetTRelativeSlot(fid, value, 0)
    return b.EndObject()


class Daemon:
    def __init__(self, wire, log_path):
        self.wire = wire
        self.log_path = log_path
        self.log_lock = threading.Lock()

    def log(self, entry):
        line = json.dumps(entry, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def frame(self, msg_type, fields, identifier=b"BFBS", with_table=True):
        b = flatbuffers.Builder(256)
        table = build_table(b, fields) if with_table else None
        R = self.wire.Response
        R.Start(b)
        if msg_type:
            R.AddMsgType(b, msg_type)
        if table is not None:
            R.AddMsg(b, table)
        b.FinishSizePrefixed(R.End(b), identifier)
        return bytes(b.Output())

    def answer(self, t, req, conn_state):
        """Returns the list of response fields, or a (control, value) tuple."""
        g = req.get
        as_type = conn_state.pop("answer_next_as", None)
        if as_type is not None:
            return ("as_type", as_type)
        if t == 1:
            timeout = g("timeout")
            if timeout is None:
                return [(0, I32, 0), (2, BYTES, b"")]
            if timeout == 14:
                return ("wrongtype", 14)
            time.sleep(timeout / 1000.0)  # a card wait takes its time-out
            return [(0, I32, 1), (1, U8, timeout & 0xFF), (2, BYTES, timeout.to_bytes(4, "little")),
                    (3, BOOL, timeout % 2 == 1)]
        if t == 2:
            key = bytes.fromhex(g("key", ""))
            return [(0, I32, g("block_num", 0) + g("key_type", 0) + sum(key) if len(key) == 6 else -1)]
        if t == 3:
            block = g("block_num", 0)
            data = None if block == 98 else bytes([1, 2, 3]) if block == 99 else bytes((block + i) & 0xFF for i in range(16))
            return [(0, I32, 1), (1, BYTES, data)]
        if t == 4:
            data = bytes.fromhex(g("block_data", ""))
            return [(0, I32, g("block_num", 0) + sum(data) if len(data) == 16 else -1)]
        if t == 5:
            return [(0, I32, g("block_num", 0) * 1000 + g("value", 0))]
        if t == 6:
            return [(0, I32, g("from_block", 0) * 100 + g("to_block", 0))]
        if t == 7:
            tid = g("terminal_id")
            if tid is None:
                return [(0, I32, -7)]
            for control in ("silent", "close", "split", "oversize", "wrongtype", "garbage", "notable", "exit",
                            "twice", "late", "empty", "byte", "answernext"):
                if tid == control or tid.startswith(control + ":"):
                    return (control, tid.partition(":")[2])
            return [(0, I32, len(tid))]
        if t == 8:
            tlv = bytes.fromhex(g("request_tlv", ""))
            if tlv == b"\x01":
                return []
            return [(0, I32, 1), (1, I32, len(tlv)), (2, BYTES, tlv[::-1])]
        if t == 9:
            return [(0, I32, 1), (1, BYTES, bytes.fromhex(g("data", "")) + b"\x90\x00")]
        if t == 10:
            return [(0, BOOL, True)]
        if t in (11, 12, 13, 18):
            return []
        if t == 14:
            return [(0, BOOL, bool(g("state_type")) and "state" in req)]
        if t == 15:
            return [(0, BOOL, bool(g("code")))]
        if t == 16:
            return [(0, BOOL, not g("timeout_answer", False))]
        if t == 17:
            return [(0, I32, g("slot_num", 0) + 10)]
        if t == 19:
            return [(0, I32, g("slot_num", 0)), (1, BYTES, bytes.fromhex(g("request", "")) + b"\x90\x00")]
        if t == 20:
            return [(0, I32, 2)]
        if t == 21:
            conn_state["hwinfo"] = conn_state.get("hwinfo", 0) + 1
            if conn_state["hwinfo"] > 1:
                return [(0, BOOL, True)]
            texts = ["Vendor", "Model", "1.0", "SN1", "native", "/home/ovk", "serial"]
            return [(0, BOOL, True)] + [(i + 1, STR, s) for i, s in enumerate(texts)]
        if t == 22:
            return [(0, BOOL, True)]
        if t == 23:
            raw = bytes.fromhex(g("time", ""))
            v = int.from_bytes(raw, "little") if len(raw) == 8 else -1
            if v == 7:
                return [(0, BOOL, True), (1, BYTES, bytes(7))]
            if v == 9:
                return [(0, BOOL, True), (1, BYTES, bytes(9))]
            if v == 5:
                return [(0, BOOL, True)]
            if v == 3:
                return [(0, BOOL, False), (1, BYTES, raw)]
            return [(0, BOOL, True), (1, BYTES, ((v + 1) % 2 ** 64).to_bytes(8, "little"))]
        if t == 24:
            n = conn_state.get("events", 0)
            conn_state["events"] = n + 1
            return ("event", n % 7)
        if t == 25:
            # The volume is written first, so it lands last, 2 bytes past a 4-byte
            # boundary: a reader that takes it wider than 16 bits fails verification.
            return [(1, U16, (g("volume", 0) * 2) % 65536), (0, BOOL, True)]
        if t in (26, 28):
            return [(0, BOOL, True)]
        if t == 27:
            return [(0, BOOL, g("fileName", "") != "")]
        if t == 29:
            return [(0, STR, g("message", "")[::-1]), (1, BOOL, True)]
        return None

    def serve(self, conn):
        try:
            self.serve_requests(conn)
        except OSError:
            pass  # the client went away mid-answer

    def serve_requests(self, conn):
        conn_state = {}
        lock = threading.Lock()  # whole frames, also from the late senders

        def send(data):
            with lock:
                conn.sendall(data)

        def send_later(data):
            def run():
                time.sleep(0.001)
                try:
                    send(data)
                except OSError:
                    pass  # the client has made a new connection
            threading.Thread(target=run, daemon=True).start()

        with conn:
            while True:
                head = recv_exactly(conn, 4)
                if head is None:
                    return
                size = int.from_bytes(head, "little")
                body = recv_exactly(conn, size)
                if body is None:
                    return
                buf = bytearray(head + body)
                if bytes(buf[8:12]) != b"BFBS":
                    self.log({"error": "identifier"})
                    continue  # the real daemon does not answer either
                root = self.wire.Request.Request.GetRootAs(buf, 4)
                t = root.MsgType()
                msg = root.Msg()
                req = decode(msg, REQUESTS.get(t, [])) if msg is not None else None
                self.log({"type": t, "fields": req})
                if req is None:
                    continue
                reply = self.answer(t, req, conn_state)
                if reply is None:
                    continue
                if isinstance(reply, list):
                    send(self.frame(t, reply))
                    continue
                control, arg = reply
                if control == "silent":
                    continue
                if control in ("close", "exit"):
                    if control == "exit":
                        os._exit(0)
                    return
                def own():
                    return self.frame(t, [(0, I32, len(req["terminal_id"]))])
                if control == "split":
                    for byte in self.frame(t, [(0, I32, 7)]):
                        send(bytes([byte]))
                        time.sleep(0.002)
                elif control == "oversize":
                    n = int(arg or 4096)
                    send(n.to_bytes(4, "little") + b"\xee" * n)
                elif control == "twice":  # the same answer twice, in one write
                    send(own() * 2)
                elif control == "late":  # the answer, and a copy of it 1 ms later
                    send(own())
                    send_later(own())
                elif control == "empty":  # an empty frame, and the answer 1 ms later
                    send(bytes(4))
                    send_later(own())
                elif control == "answernext":  # the answer; the next request's answer has this type
                    conn_state["answer_next_as"] = int(arg)
                    send(own())
                elif control == "byte":  # the answer and one byte more
                    send(own() + b"\x00")
                elif control == "as_type":  # a result true under another operation's type
                    send(self.frame(arg, [(0, BOOL, True)]))
                elif control == "wrongtype":
                    send(self.frame(int(str(arg).partition(":")[0]), []))  # a second ':' begins padding
                elif control == "garbage":
                    send(self.frame(t, [(0, I32, 1)], identifier=b"XXXX"))
                elif control == "notable":
                    send(self.frame(t, [], with_table=False))
                elif control == "event":
                    b = flatbuffers.Builder(64)
                    table = build_table(b, []) if arg in range(1, 7) else None
                    resp = build_table(b, [(0, U8, arg or None)] + ([(1, "table", table)] if table else []))
                    R = self.wire.Response
                    R.Start(b)
                    R.AddMsgType(b, t)
                    R.AddMsg(b, resp)
                    b.FinishSizePrefixed(R.End(b), b"BFBS")
                    send(bytes(b.Output()))


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        try:
            chunk = conn.recv(n - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def load_wire(schema):
    out = tempfile.mkdtemp(prefix="tq_py_")
    subprocess.run(["flatc", "--python", "--no-warnings", "-o", out, schema], check=True)
    sys.path.insert(0, out)
    import zu.tq.wire.Request as request_module  # noqa: E402
    import zu.tq.wire.Response as response_module  # noqa: E402

    class Wire:
        Request = request_module
        Response = response_module
    return Wire


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--schema", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    daemon = Daemon(load_wire(args.schema), args.log)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)
    threading.Thread(target=watch_stdin, daemon=True).start()

    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=daemon.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
