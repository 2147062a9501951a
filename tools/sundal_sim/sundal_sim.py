#!/usr/bin/python3
"""Simulator of the external vending terminal.

It speaks the terminal's framed link ("TQ", big-endian length, id, module,
flag or result, protobuf payload, CRC-16/XMODEM) on a TCP port and on a
pseudo-terminal, with its own frame code: every CRC is checked with
binascii.crc_hqx, and the payloads are decoded with the Python protobuf
runtime from modules that protoc generates from the same .proto files.

The terminal it plays: reboot and device polls (silent for a scripted time
after a reboot), device information, firmware and configuration upload,
token polls, field off, MIFARE Classic 1K, ISO 14443-4 APDUs, transactions,
contact SAM slots, screens, LEDs, buzzer tunes, the input dialog and touch
polls. Every command it receives is recorded, decoded, for the tests.

Scripted faults, each for the next matching command: a bad CRC, a frame
with a stale id, busy answers (result 4) or notifications (result 5) before
the answer, silence, a closed connection, bad start bytes, a length field out
of range, a given result byte, a delay, or raw bytes.

Control: one JSON object per line on the control port, one JSON line back
(see control_op). Prints one JSON line {"tcp", "pty", "control"} once
ready; exits when its standard input closes (or, --detached, when killed).
"""

import argparse
import binascii
import hashlib
import heapq
import io
import itertools
import json
import os
import selectors
import socket
import struct
import sys
import time
import tty
import zipfile

MODULES = {
    1: "Miscellaneous",
    2: "ContactLevel1",
    3: "ContactlessLevel1",
    4: "ContactlessLevel2",
    5: "Mifare",
    7: "Service",
    10: "Gui",
    11: "Touchscreen",
}
SUCCESS, FAILURE, BUSY, NOTIFICATION = 2, 3, 4, 5
MAX_LENGTH = 4224
NO_CARD = 10  # failure code the daemon does not journal


def crc16(data):
    return binascii.crc_hqx(data, 0)


def make_frame(msg_id, module, result, payload, start=b"TQ", length=None, bad_crc=False):
    head = start + struct.pack(">HBBB", len(payload) + 3 if length is None else length,
                               msg_id & 0xFF, module, result)
    crc = crc16(head + payload)
    if bad_crc:
        crc ^= 0xFFFF
    return head + payload + struct.pack(">H", crc)


def plain(msg):
    """The set fields of a message as JSON values; bytes as upper-case hex."""
    out = {}
    for field, value in msg.ListFields():
        if field.label == field.LABEL_REPEATED:
            out[field.name] = [convert(field, v) for v in value]
        else:
            out[field.name] = convert(field, value)
    return out


def convert(field, value):
    if field.type == field.TYPE_MESSAGE:
        return plain(value)
    if field.type == field.TYPE_BYTES:
        return value.hex().upper()
    return value


def picture_names(widget):
    kind = widget.WhichOneof("widget")
    if kind == "customer_picture":
        yield widget.customer_picture.name
    elif kind in ("vertical_layout", "horizontal_layout"):
        for child in getattr(widget, kind).widgets:
            yield from picture_names(child)


class Mifare1K:
    """A MIFARE Classic 1K card with transport keys FF..FF."""

    def __init__(self):
        self.blocks = [bytearray(16) for _ in range(64)]
        self.blocks[0][:] = bytes.fromhex("04A1B2C3D4880400C820002000000016")
        for sector in range(16):
            self.blocks[sector * 4 + 3][:] = bytes.fromhex("FFFFFFFFFFFFFF078069FFFFFFFFFFFF")
        self.sector = None

    def auth(self, sector, key_type, key):
        self.sector = None
        if sector >= 16 or len(key) != 6:
            return False
        trailer = self.blocks[sector * 4 + 3]
        if key != bytes(trailer[0:6] if key_type == 0 else trailer[10:16]):
            return False
        self.sector = sector
        return True

    def index(self, block):
        if self.sector is None or block > 3:
            return None
        return self.sector * 4 + block

    @staticmethod
    def value_of(block):
        v, inv, v2 = struct.unpack("<iii", bytes(block[0:12]))
        if v != v2 or inv != ~v or block[12] != block[14] or block[13] != block[15] or block[12] ^ 0xFF != block[13]:
            return None
        return v

    @staticmethod
    def value_block(value, address):
        return bytearray(struct.pack("<iii", value, ~value, value) + bytes([address, address ^ 0xFF] * 2))


class Terminal:
    def __init__(self, pb, clock):
        self.pb = pb
        self.clock = clock
        self.reset()

    def reset(self):
        self.records = []
        self.faults = []
        self.crc_errors = 0
        self.length_errors = 0
        self.garbage_bytes = 0
        self.firmware_version = "1.0.0"
        self.serial_number = "SN-0001"
        self.next_firmware_version = "1.1.0"
        self.reboot_silence_ms = 0
        self.reboot_drop = False
        self.silent_until = 0.0
        self.mute = False
        self.silent_failure = False  # while silent: answer failure at once instead
        self.silent_failure_delay_ms = 0  # or that much later
        self.firmware = {"size": None, "blocks": []}
        self.firmware_uploads = []
        self.config = {"size": None, "blocks": []}
        self.config_uploads = []
        self.token = None
        self.card = Mifare1K()
        self.apdu_answers = {}
        self.qdl_answer = "6A82"
        self.transaction = {"status": 0, "text": "", "tags": [[0x9F27, "80"]]}
        self.transaction_delay_ms = 0
        self.missing_pictures = set()
        self.touches = []
        self.entered_text = None
        self.sam_slots = {0, 2, 3, 4, 5}
        self.sam_powered = set()
        self.sam_answers = {}
        self.leds = None
        self.tunes = []

    # ---- control ----

    def set(self, req):
        for key, value in req.items():
            if key == "op":
                continue
            if key == "token":
                self.token = value
            elif key == "missing_pictures":
                self.missing_pictures = set(value)
            elif key == "sam_slots":
                self.sam_slots = set(value)
            elif key == "mifare_block":
                self.card.blocks[value["block"]][:] = bytes.fromhex(value["hex"])
            elif key == "mifare_value":
                self.card.blocks[value["block"]][:] = Mifare1K.value_block(value["value"], value["block"])
            elif key == "apdu_answers":
                self.apdu_answers = {k.upper(): v for k, v in value.items()}
            elif key == "sam_answers":
                self.sam_answers = {k.upper(): v for k, v in value.items()}
            elif hasattr(self, key) and not callable(getattr(self, key)):
                setattr(self, key, value)
            else:
                raise KeyError(key)

    def state(self):
        return {
            "firmware_version": self.firmware_version,
            "firmware_uploads": self.firmware_uploads,
            "config_uploads": self.config_uploads,
            "crc_errors": self.crc_errors,
            "length_errors": self.length_errors,
            "garbage_bytes": self.garbage_bytes,
            "mifare_blocks": [bytes(b).hex().upper() for b in self.card.blocks],
            "sam_powered": sorted(self.sam_powered),
        }

    def take_fault(self, command):
        for fault in self.faults:
            if fault.get("match", "*") not in ("*", command):
                continue
            if fault.get("skip", 0) > 0:
                fault["skip"] -= 1
                continue
            fault["times"] = fault.get("times", 1) - 1
            if fault["times"] <= 0:
                self.faults.remove(fault)
            return fault
        return None

    # ---- commands ----

    def failure(self, code, text):
        return FAILURE, self.pb.failure.FailureResponse(code=code, text=text).SerializeToString()

    def decode(self, module, payload):
        """(command name, command message), or (None, reason)."""
        group_class = getattr(self.pb.commands, MODULES.get(module, ""), None)
        if group_class is None:
            return None, "unknown module"
        group = group_class()
        try:
            group.ParseFromString(payload)
        except Exception:
            return None, "cannot parse"
        name = group.WhichOneof("command")
        if name is None:
            return None, "no command"
        return name, getattr(group, name)

    def handle(self, module, payload):
        """(command name, decoded fields, answer) where answer is (result, payload)."""
        name, cmd = self.decode(module, payload)
        if name is None:
            return None, None, self.failure(1, cmd)
        return name, plain(cmd), getattr(self, "on_" + name)(cmd)

    def ok(self, message=None):
        return SUCCESS, b"" if message is None else message.SerializeToString()

    def on_reboot_device(self, cmd):
        self.silent_until = self.clock() + self.reboot_silence_ms / 1000.0
        self.card.sector = None
        self.sam_powered.clear()
        return self.ok()

    def on_read_device_info(self, cmd):
        return self.ok(self.pb.device.DeviceInfo(firmware_version=self.firmware_version,
                                                 serial_number=self.serial_number))

    def on_set_leds_state(self, cmd):
        self.leds = plain(cmd)
        return self.ok()

    def on_make_sound(self, cmd):
        self.tunes.append([[n.frequency, n.duration] for n in cmd.notes])
        return self.ok()

    def on_power_on_card(self, cmd):
        if cmd.slot not in self.sam_slots:
            return self.failure(20, "no module in the slot")
        self.sam_powered.add(cmd.slot)
        return self.ok(self.pb.power_on.ContactCard(atr=bytes.fromhex("3B6800000073C84013009000")))

    def on_power_off_card(self, cmd):
        self.sam_powered.discard(cmd.slot)
        return self.ok()

    def on_transmit_apdu(self, cmd):
        if cmd.slot not in self.sam_powered:
            return self.failure(21, "slot not powered")
        answer = self.sam_answers.get(cmd.apdu.hex().upper(), "9000")
        raw = bytes.fromhex(answer)
        return self.ok(self.pb.iso7816_4.ResponseApdu(data=raw[:-2], sw=int.from_bytes(raw[-2:], "big")))

    def on_poll_for_token(self, cmd):
        if not self.token:
            return self.failure(NO_CARD, "no card")
        return self.ok(self.pb.token.Token(type=self.token["type"], id=bytes.fromhex(self.token["id"])))

    def on_emv_removal(self, cmd):
        return self.ok()

    def on_power_off_field(self, cmd):
        self.card.sector = None
        return self.ok()

    def on_iso14443_4_command(self, cmd):
        if not self.token:
            return self.failure(NO_CARD, "no card")
        apdu = cmd.apdu.hex().upper()
        if apdu in self.apdu_answers:
            answer = self.apdu_answers[apdu]
        elif apdu == "00A4040006F75246544103":
            answer = self.qdl_answer
        else:
            answer = "6D00"
        if answer is None:
            return self.failure(22, "card mute")
        return self.ok(self.pb.iso14443_4.Response(apdu=bytes.fromhex(answer)))

    def on_perform_transaction(self, cmd):
        t = self.transaction
        result = self.pb.transaction.TransactionResult(status=t["status"], text=t.get("text", ""))
        for tag, value in t["tags"]:
            entry = result.tags.add()
            entry.tag = tag
            entry.value = bytes.fromhex(value)
        return self.ok(result)

    def on_mfr_classic_auth_on_clear_key(self, cmd):
        if not self.token or not self.card.auth(cmd.sector, cmd.key_type, cmd.key):
            return self.failure(30, "authentication failed")
        return self.ok()

    def on_mfr_classic_read_blocks(self, cmd):
        i = self.card.index(cmd.block)
        if i is None or cmd.count != 1:
            return self.failure(31, "not authenticated")
        return self.ok(self.pb.read.Blocks(data=bytes(self.card.blocks[i])))

    def on_mfr_classic_write_blocks(self, cmd):
        i = self.card.index(cmd.block)
        if i is None or len(cmd.data) != 16 or i == 0:
            return self.failure(31, "write refused")
        self.card.blocks[i][:] = cmd.data
        return self.ok()

    def on_mfr_classic_modify_counter(self, cmd):
        i, target = self.card.index(cmd.block), self.card.index(cmd.transfer_block)
        value = None if i is None else Mifare1K.value_of(self.card.blocks[i])
        if value is None or target is None or not -2**31 <= value + cmd.value < 2**31:
            return self.failure(32, "not a value block")
        self.card.blocks[target][:] = Mifare1K.value_block(value + cmd.value, self.card.blocks[i][12])
        return self.ok()

    def on_mfr_classic_copy_counter(self, cmd):
        i, target = self.card.index(cmd.source), self.card.index(cmd.destination)
        if i is None or target is None or Mifare1K.value_of(self.card.blocks[i]) is None:
            return self.failure(32, "not a value block")
        self.card.blocks[target][:] = self.card.blocks[i]
        return self.ok()

    def upload(self, store, cmd, kind):
        if kind == "prepare":
            store["size"], store["blocks"] = cmd.size, []
            return None
        if store["size"] is None:
            return self.failure(40, "not prepared")
        store["blocks"].append(bytes(cmd.data))
        return None

    def finished(self, store):
        data = b"".join(store["blocks"])
        image = data[: store["size"]]
        entry = {"size": store["size"], "blocks": len(store["blocks"]),
                 "block_sizes": sorted({len(b) for b in store["blocks"]}),
                 "sha1": hashlib.sha1(image).hexdigest(), "filler_zero": not any(data[store["size"]:])}
        store["size"], store["blocks"] = None, []
        return entry, image

    def on_prepare_update(self, cmd):
        return self.upload(self.firmware, cmd, "prepare") or self.ok()

    def on_update_block(self, cmd):
        return self.upload(self.firmware, cmd, "block") or self.ok()

    def on_apply_update(self, cmd):
        if self.firmware["size"] is None:
            return self.failure(40, "not prepared")
        entry, _ = self.finished(self.firmware)
        self.firmware_uploads.append(entry)
        self.firmware_version = self.next_firmware_version
        return self.ok()

    def on_prepare_for_config(self, cmd):
        return self.upload(self.config, cmd, "prepare") or self.ok()

    def on_upload_block_of_config(self, cmd):
        return self.upload(self.config, cmd, "block") or self.ok()

    def on_check_configuration(self, cmd):
        if self.config["size"] is None:
            return self.failure(40, "not prepared")
        entry, archive = self.finished(self.config)
        self.config_uploads.append(entry)
        answer = self.pb.upload_config.Configuration()
        try:
            with zipfile.ZipFile(io.BytesIO(archive)) as z:
                files = [(i.filename, i.file_size, i.CRC) for i in z.infolist()]
        except zipfile.BadZipFile:
            files = [("config.zip", len(archive), binascii.crc32(archive))]
        for name, size, crc in files:
            answer.files.add(name=name, size=size, crc32=crc)
        return self.ok(answer)

    def on_show_screen(self, cmd):
        names = set(picture_names(cmd.widget))
        if names & self.missing_pictures:
            return self.failure(50, "no such picture")
        return self.ok()

    def on_input_dialog(self, cmd):
        answer = self.pb.input_dialog.EnteredText()
        if self.entered_text is not None:
            answer.text = self.entered_text
        return self.ok(answer)

    def on_poll_touchscreen(self, cmd):
        event = self.pb.event.TouchscreenEvent()
        touch = self.touches.pop(0) if self.touches else None
        if touch is None:
            event.no_touch.SetInParent()
        elif "id" in touch:
            event.touch.id = touch["id"]
        else:
            event.touch.SetInParent()
        return self.ok(event)


class Protos:
    """The generated message modules, under short names."""

    def __init__(self):
        from sundal import commands_pb2
        from sundal.common import failure_pb2, notification_pb2
        from sundal.contact import iso7816_4_pb2, power_on_pb2
        from sundal.contactless import iso14443_4_pb2, token_pb2, transaction_pb2
        from sundal.gui import input_dialog_pb2
        from sundal.mifare.classic import read_pb2
        from sundal.misc import device_pb2
        from sundal.srv import upload_config_pb2
        from sundal.touchscreen import event_pb2
        self.commands = commands_pb2
        self.failure = failure_pb2
        self.notification = notification_pb2
        self.power_on = power_on_pb2
        self.iso7816_4 = iso7816_4_pb2
        self.iso14443_4 = iso14443_4_pb2
        self.token = token_pb2
        self.transaction = transaction_pb2
        self.input_dialog = input_dialog_pb2
        self.read = read_pb2
        self.device = device_pb2
        self.upload_config = upload_config_pb2
        self.event = event_pb2


class Link:
    """One byte stream to the daemon: a TCP connection or the pty master."""

    def __init__(self, name, fd, sock=None):
        self.name = name
        self.fd = fd
        self.sock = sock
        self.rx = bytearray()
        self.open = True
        self.frames = 0  # frames received

    def write(self, data):
        if not self.open:
            return
        view = memoryview(data)
        while view:
            try:
                n = self.sock.send(view) if self.sock else os.write(self.fd, view)
            except BlockingIOError:
                time.sleep(0.001)
                continue
            except OSError:
                return
            view = view[n:]


class Simulator:
    def __init__(self, args):
        self.clock = time.monotonic
        self.pb = Protos()
        self.terminal = Terminal(self.pb, self.clock)
        self.sel = selectors.DefaultSelector()
        self.timers = []
        self.seq = itertools.count()
        self.links = []
        self.connections = 0
        self.log = getattr(args, "log", False)

        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", args.tcp_port))
        self.listener.listen(8)
        self.sel.register(self.listener, selectors.EVENT_READ, ("accept", None))

        self.control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.control.bind(("127.0.0.1", args.control_port))
        self.control.listen(4)
        self.sel.register(self.control, selectors.EVENT_READ, ("control_accept", None))

        self.pty_path = None
        if args.pty:
            master, slave = os.openpty()
            tty.setraw(slave)
            # Kept open so the master never sees a hang-up while the daemon
            # closes and opens the line again.
            self.pty_slave = slave
            self.pty_path = os.ttyname(slave)
            os.set_blocking(master, False)
            link = Link("pty", master)
            self.links.append(link)
            self.sel.register(master, selectors.EVENT_READ, ("link", link))

        if not args.detached:
            self.sel.register(sys.stdin, selectors.EVENT_READ, ("stdin", None))
        ready = {"tcp": self.listener.getsockname()[1], "pty": self.pty_path,
                 "control": self.control.getsockname()[1]}
        print(json.dumps(ready), flush=True)

    def later(self, seconds, action):
        heapq.heappush(self.timers, (self.clock() + seconds, next(self.seq), action))

    def run(self):
        while True:
            timeout = None
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - self.clock())
            for key, _ in self.sel.select(timeout):
                kind, obj = key.data
                if kind == "stdin":
                    if not os.read(sys.stdin.fileno(), 4096):
                        return
                elif kind == "accept":
                    self.accept()
                elif kind == "control_accept":
                    conn, _ = self.control.accept()
                    self.sel.register(conn, selectors.EVENT_READ, ("control", {"sock": conn, "buf": b""}))
                elif kind == "control":
                    self.control_read(key.fileobj, obj)
                elif kind == "link":
                    self.link_read(obj)
            now = self.clock()
            while self.timers and self.timers[0][0] <= now:
                _, _, action = heapq.heappop(self.timers)
                action()

    def accept(self):
        conn, _ = self.listener.accept()
        conn.setblocking(False)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connections += 1
        link = Link("tcp", conn.fileno(), conn)
        self.links.append(link)
        self.sel.register(conn, selectors.EVENT_READ, ("link", link))

    def close_link(self, link):
        if link.sock is None or not link.open:
            return
        link.open = False
        self.sel.unregister(link.sock)
        link.sock.close()
        self.links.remove(link)

    def link_read(self, link):
        try:
            data = link.sock.recv(65536) if link.sock else os.read(link.fd, 65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            if link.sock:
                self.close_link(link)
            return
        link.rx += data
        self.parse(link)

    def parse(self, link):
        rx = link.rx
        while True:
            start = rx.find(b"TQ")
            if start < 0:
                keep = 1 if rx.endswith(b"T") else 0
                self.terminal.garbage_bytes += len(rx) - keep
                del rx[: len(rx) - keep]
                return
            self.terminal.garbage_bytes += start
            del rx[:start]
            if len(rx) < 4:
                return
            length = (rx[2] << 8) | rx[3]
            if length < 3 or length > MAX_LENGTH:
                self.terminal.length_errors += 1
                del rx[:2]
                continue
            total = 4 + length + 2
            if len(rx) < total:
                return
            frame = bytes(rx[:total])
            del rx[:total]
            if crc16(frame[: 4 + length]) != struct.unpack(">H", frame[4 + length:])[0]:
                self.terminal.crc_errors += 1
                continue
            link.frames += 1
            self.on_frame(link, frame[4], frame[5], frame[6], frame[7: 4 + length])
            if not link.open:
                return

    def on_frame(self, link, msg_id, module, flag, payload):
        t = self.terminal
        ignored = t.mute or self.clock() < t.silent_until
        if ignored:
            name, _ = t.decode(module, payload)
            t.records.append({"link": link.name, "id": msg_id, "module": module, "flag": flag, "command": name,
                              "fields": None, "size": len(payload), "ignored": True})
            if t.silent_failure:
                # A terminal that refuses at once instead of staying quiet.
                result, body = t.failure(NO_CARD, "starting")
                refusal = make_frame(msg_id, module, result, body)
                if t.silent_failure_delay_ms > 0:
                    self.later(t.silent_failure_delay_ms / 1000.0, lambda: link.write(refusal))
                else:
                    link.write(refusal)
            return
        name, fields, answer = t.handle(module, payload)
        record = {"link": link.name, "id": msg_id, "module": module, "flag": flag, "command": name,
                  "fields": fields, "size": len(payload)}
        t.records.append(record)
        if self.log:
            shown = json.dumps(fields, separators=(",", ":"))
            print("terminal: %-30s %s" % (name, shown if len(shown) <= 160 else shown[:157] + "..."),
                  file=sys.stderr, flush=True)
        if name == "reboot_device" and t.reboot_drop:
            link.write(make_frame(msg_id, module, answer[0], answer[1]))
            self.close_link(link)
            return
        fault = t.take_fault(name) if name else None
        self.answer(link, msg_id, module, answer, fault)

    def answer(self, link, msg_id, module, answer, fault):
        result, payload = answer
        kind = fault["kind"] if fault else None
        if kind == "result":
            result = fault["result"]
            if "failure" in fault:
                payload = self.pb.failure.FailureResponse(**fault["failure"]).SerializeToString()
            elif "payload" in fault:
                payload = bytes.fromhex(fault["payload"])
        if kind == "silence":
            return
        if kind == "close":
            self.close_link(link)
            return
        if kind == "raw":
            link.write(bytes.fromhex(fault["hex"]))
            return
        # Frames before the answer: "stale" (the previous id), "busy"
        # (result 4), "notify" (result 5).
        prefix = []
        if kind == "prefix":
            prefix = fault["frames"]
        elif kind in ("stale_id", "busy", "notify"):
            prefix = [{"stale_id": "stale", "busy": "busy", "notify": "notify"}[kind]] * fault.get("count", 1)
        note = self.pb.notification.Notification(code=1, text="card reader warm").SerializeToString()
        frames = []
        for extra in prefix:
            if extra == "stale":
                frames.append(make_frame(msg_id - 1, module, SUCCESS, b"\x0a\x01\x00"))
            elif extra == "busy":
                frames.append(make_frame(msg_id, module, BUSY, b""))
            elif extra == "busy_data":
                # A busy frame that carries bytes: none of them belong to the answer.
                frames.append(make_frame(msg_id, module, BUSY, b"\x0a\x04busy"))
            else:
                frames.append(make_frame(msg_id, module, NOTIFICATION, note))
        final = make_frame(msg_id, module, result, payload,
                           start=b"XQ" if kind == "bad_start" else b"TQ",
                           length=fault.get("length") if kind == "length" else None,
                           bad_crc=kind == "bad_crc")
        frames.append(final)
        delay = fault.get("delay_ms", 0) / 1000.0 if fault else 0.0
        interval = fault.get("interval_ms", 0) / 1000.0 if fault else 0.0
        if kind == "forever":
            # Busy frames at an interval until the daemon gives up.
            self.busy_forever(link, msg_id, module, interval or 0.05, fault.get("count", 1000))
            return
        for i, frame in enumerate(frames):
            when = delay + i * interval
            if when <= 0:
                link.write(frame)
            else:
                self.later(when, lambda f=frame: link.write(f))

    def busy_forever(self, link, msg_id, module, interval, left, frames=None):
        # Ends when the daemon sends its next frame on this link.
        if frames is None:
            frames = link.frames
        if left <= 0 or not link.open or link.frames != frames:
            return
        link.write(make_frame(msg_id, module, BUSY, b""))
        self.later(interval, lambda: self.busy_forever(link, msg_id, module, interval, left - 1, frames))

    # ---- control ----

    def control_read(self, sock, conn):
        try:
            data = sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.sel.unregister(sock)
            sock.close()
            return
        conn["buf"] += data
        while b"\n" in conn["buf"]:
            line, conn["buf"] = conn["buf"].split(b"\n", 1)
            try:
                reply = self.control_op(json.loads(line))
            except Exception as error:  # the test sees what went wrong
                reply = {"error": "%s: %s" % (type(error).__name__, error)}
            sock.sendall((json.dumps(reply) + "\n").encode())

    def control_op(self, req):
        t = self.terminal
        op = req["op"]
        if op == "ping":
            return {"ok": True}
        if op == "reset":
            t.reset()
            self.timers.clear()
            self.connections = 0
            for link in list(self.links):
                link.rx.clear()
            return {"ok": True}
        if op == "set":
            t.set(req)
            return {"ok": True}
        if op == "fault":
            fault = dict(req)
            del fault["op"]
            t.faults.append(fault)
            return {"ok": True}
        if op == "records":
            records = t.records
            if req.get("clear"):
                t.records = []
            return {"records": records}
        if op == "state":
            state = t.state()
            state["connections"] = self.connections
            state["leds"] = t.leds
            state["tunes"] = t.tunes
            return state
        if op == "send":
            for link in self.links:
                if link.name == req.get("link", "tcp"):
                    link.write(bytes.fromhex(req["hex"]))
            return {"ok": True}
        raise KeyError(op)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--proto-py", default=os.environ.get("SUNDAL_PROTO_PY", ""),
                        help="directory of the modules protoc generated from the .proto files")
    parser.add_argument("--tcp-port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--pty", action="store_true", help="also listen on a pseudo-terminal")
    parser.add_argument("--token", metavar="TYPE:ID",
                        help="a card in the field from the start, e.g. 1:04A1B2C3 (type 1 to 11, id in hex)")
    parser.add_argument("--log", action="store_true", help="one line on standard error per command received")
    parser.add_argument("--detached", action="store_true",
                        help="run until killed instead of until standard input closes")
    args = parser.parse_args()
    if args.proto_py:
        sys.path.insert(0, args.proto_py)
    simulator = Simulator(args)
    if args.token:
        kind, ident = args.token.split(":", 1)
        simulator.terminal.token = {"type": int(kind), "id": ident}
    simulator.run()


if __name__ == "__main__":
    main()
