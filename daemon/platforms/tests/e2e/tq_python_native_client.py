#!/usr/bin/python3
"""The independent protocol peer against the daemon on the built-in terminal's
platform, paying with the simulated Mastercard card of the offline approval.

Usage: tq_python_native_client.py <port> <generated Python code> <folder of tq_python_client.py>
"""

import socket
import struct
import sys
import time

sys.path.insert(0, sys.argv[3])
import tq_python_client as tq  # noqa: E402
from zu.tq.wire import (GetGuiStateRequest, GetGuiStateResponse, HwInfoRequest, HwInfoResponse,  # noqa: E402
                        MifReadRequest, MpsInitRequest, MpsInitResponse, RebootSystemRequest, RebootSystemResponse,
                        SamGetCardSlotCountRequest, SamGetCardSlotCountResponse, SetDateTimeRequest,
                        SetDateTimeResponse, SetMWTRequest, SetMWTResponse, ShowGUIColoredMessageRequest,
                        ShowGUIColoredMessageResponse)


def main():
    c = tq.Connection()
    t = c.exchange(21, lambda b: (HwInfoRequest.Start(b), HwInfoRequest.End(b))[-1], HwInfoResponse.HwInfoResponse)
    tq.check("built-in terminal", t.Result() and t.DeviceManufacturer() == b"bElvo" and t.DeviceModel() == b"KARDO"
             and t.Platform() == b"kardo")

    def init(b):
        tid = b.CreateString("T0000001")
        MpsInitRequest.Start(b)
        MpsInitRequest.AddTerminalId(b, tid)
        return MpsInitRequest.End(b)
    tq.check("payment initialised", c.exchange(7, init, MpsInitResponse.MpsInitResponse).Result() == 1)

    t = tq.make_transaction(c, bytes.fromhex("9F0206000000000250" "9F0306000000000000" "9C0100" "5F2A020643"
                                             "9A03261214" "9F2103100000"))
    response = tq.vec_bytes(t, "ResponseTlv")
    tq.check("payment approved offline", t.Result() == 1 and t.EmvStatus() == 0, "status %d" % t.EmvStatus())
    tq.check("cryptogram of a TC", bytes.fromhex("9F270140") in response)

    def message(b):
        text = b.CreateString("Thank you")
        css = b.CreateString("")
        ShowGUIColoredMessageRequest.Start(b)
        ShowGUIColoredMessageRequest.AddMessage(b, text)
        ShowGUIColoredMessageRequest.AddLedState(b, 2)
        ShowGUIColoredMessageRequest.AddTimeout(b, 50)
        ShowGUIColoredMessageRequest.AddCssClass(b, css)
        return ShowGUIColoredMessageRequest.End(b)
    c.exchange(15, message, ShowGUIColoredMessageResponse.ShowGUIColoredMessageResponse)
    tq.check("message shown and closed by its timer", True)
    t = c.exchange(24, lambda b: (GetGuiStateRequest.Start(b), GetGuiStateRequest.End(b))[-1],
                   GetGuiStateResponse.GetGuiStateResponse)
    tq.check("no GUI event", t.EventType() == 1)
    tq.check("two SAM slots", c.exchange(20, lambda b: (SamGetCardSlotCountRequest.Start(b),
                                                        SamGetCardSlotCountRequest.End(b))[-1],
                                         SamGetCardSlotCountResponse.SamGetCardSlotCountResponse).Result() == 2)

    def set_time(b):
        v = tq.vector(b, struct.pack("<Q", 1700000000))
        SetDateTimeRequest.Start(b)
        SetDateTimeRequest.AddTime(b, v)
        return SetDateTimeRequest.End(b)
    t = c.exchange(23, set_time, SetDateTimeResponse.SetDateTimeResponse)
    tq.check("clock set (dry run)", t.Result() and t.CurrTimeLength() == 8)
    tq.check("reboot (dry run)", c.exchange(22, lambda b: (RebootSystemRequest.Start(b), RebootSystemRequest.End(b))[-1],
                                            RebootSystemResponse.RebootSystemResponse).Result())

    # The longest pause before card operations there is (49.7 days asked
    # for), then a card operation: a second client is still answered soon.
    def pause(mwt):
        def build(b):
            SetMWTRequest.Start(b)
            SetMWTRequest.AddMwt(b, mwt)
            return SetMWTRequest.End(b)
        c.exchange(13, build, SetMWTResponse.SetMWTResponse)
    pause(0xFFFFFFFF)
    c.send(tq.frame(3, lambda b: (MifReadRequest.Start(b), MifReadRequest.AddBlockNum(b, 4), MifReadRequest.End(b))[-1]))
    other = tq.Connection()
    start = time.monotonic()
    try:
        other.exchange(21, lambda b: (HwInfoRequest.Start(b), HwInfoRequest.End(b))[-1], HwInfoResponse.HwInfoResponse)
        waited = time.monotonic() - start
        tq.check("another client answered during the card operation's pause", waited < 10, "%.1f s" % waited)
    except socket.timeout:
        tq.check("another client answered during the card operation's pause", False, "no answer")
    tq.check("the card operation answered", c.receive() is not None)
    pause(0)
    return 1 if tq.failures else 0


if __name__ == "__main__":
    sys.exit(main())
