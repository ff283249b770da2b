#!/usr/bin/env python3
"""Writes the protocol_parse seed corpus: one valid message per opcode that the parser decodes."""
import os
import struct

SEEDS = {
    "01_move": struct.pack("<Bhh", 0x01, -3, 7),
    "02_btn": bytes([0x02, 1, 1]),
    "03_scroll": struct.pack("<BhB", 0x03, -120, 2),
    "04_hscroll": struct.pack("<BhB", 0x04, 60, 1),
    "05_dblclick": bytes([0x05, 1]),
    "06_key": struct.pack("<BHB", 0x06, 30, 1),
    "07_gamepad_axis": struct.pack("<BBh", 0x07, 1, -32768),
    "08_gamepad_btn": bytes([0x08, 3, 1]),
    "09_ping": struct.pack("<BQ", 0x09, 0x0807060504030201),
    "0a_pong": struct.pack("<BQ", 0x0A, 0x0807060504030201),
    "0b_latency_report": struct.pack("<BII", 0x0B, 12000, 1 << 20),
    "0c_pen": struct.pack("<BBHHHhhH", 0x0C, 3, 0x8000, 0x4000, 0xFFFF, 9000, -9000, 3600),
    "11_tile_nack": struct.pack("<BHBHHBHH", 0x11, 2, 0, 1, 2, 3, 4, 5),
    "12_version": bytes([0x12, 11]),
    "13_mode_switch": bytes([0x13, 3]),
    "14_error": bytes([0x14, 0x0D]),
    "16_gesture": bytes([0x16, 3, 2]),
    "17_usb_auth": bytes([0x17]) + bytes(range(16)) + bytes(range(64, 128)),
    "19_active_window": bytes([0x19, 5]) + b"Notes" + bytes([9]) + b"org.notes" + bytes([3]) + b"1.2"
    + bytes([5]) + b"linux",
    "1a_text": struct.pack("<BH", 0x1A, 6) + "héllo".encode(),
    "1b_move_abs": struct.pack("<BHH", 0x1B, 0x8000, 0xFFFF),
    "1d_watch": struct.pack("<BBBHHHHH", 0x1D, 1, 0, 0, 0, 15, 9, 1),
    "1e_unwatch": bytes([0x1E, 255]),
    "1f_stream_settings": bytes([0x1F, 75, 60, 1]),
    "20_panzoom": struct.pack("<BBBhhHHH", 0x20, 1, 1, -10, 10, 384, 0x8000, 0x4000),
    "21_usb_hello": bytes([0x21, 11]) + bytes(range(32)),
    "23_server_caps": bytes([0x23, 1, 5]) + b"linux",
    "24_install_gamepad": bytes([0x24]),
    "25_shortcut": bytes([0x25, 5])
    + struct.pack("<BH", 1, 29) + struct.pack("<BH", 1, 46) + struct.pack("<BH", 2, 1)
    + struct.pack("<BH", 3, 0) + struct.pack("<BH", 4, 250),
    "26_app_capture": struct.pack("<BHBB", 0x26, 7, 3, 1),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "protocol_parse")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
