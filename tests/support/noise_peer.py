#!/usr/bin/python3
"""An independent Noise peer for the interoperability tests, built on Debian's
python3-dissononce. It talks over stdin/stdout in frames: a 4-byte big-endian
length, then the bytes.

    noise_peer.py xx-responder PROLOGUE   noise_peer.py xx-initiator PROLOGUE
    noise_peer.py n-responder PROLOGUE    noise_peer.py n-initiator PROLOGUE

XX: each side first sends its static public key in clear, so both can pin the
other's. The peer checks the key it learns in the handshake against the pin
(before it sends its next message, when it is the initiator), answers each
handshake payload with "dissononce saw: <payload>", sends its handshake hash
in clear, then answers every transport message with the reversed plaintext
until an empty frame arrives.

N responder: sends its static public key, reads the handshake and the
transport messages, and reports each plaintext back in clear (N is one-way).
N initiator: reads the responder's key, sends a handshake with a payload and
three transport messages of 0, 1000 and 65519 bytes of (i % 251), then an
empty frame.

Any failure ends the process with status 1 and a reason on stderr.
"""

import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.handshakepatterns.oneway.N import NHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def die(reason):
    sys.stderr.write("noise_peer: %s\n" % reason)
    sys.exit(1)


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = stdin.read(n - len(data))
        if not chunk:
            die("peer closed the stream")
        data += chunk
    return data


def recv():
    (n,) = struct.unpack(">I", read_exact(4))
    return read_exact(n)


def send(data):
    stdout.write(struct.pack(">I", len(data)) + bytes(data))
    stdout.flush()


def new_handshake():
    return HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())


def pattern_bytes(n):
    return bytes(i % 251 for i in range(n))


def exchange_static_keys(dh):
    own = dh.generate_keypair()
    send(own.public.data)
    pinned = recv()
    if len(pinned) != 32:
        die("pinned key must be 32 bytes")
    return own, pinned


def check_pin(hs, pinned):
    if hs.rs is None or hs.rs.data != pinned:
        die("remote static key does not match the pinned key")


def echo_loop(send_cipher, receive_cipher):
    while True:
        message = recv()
        if not message:
            return
        plaintext = receive_cipher.decrypt_with_ad(b"", message)
        send(send_cipher.encrypt_with_ad(b"", plaintext[::-1]))


def xx_responder(prologue):
    dh = X25519DH()
    own, pinned = exchange_static_keys(dh)
    hs = new_handshake()
    hs.initialize(XXHandshakePattern(), False, prologue, s=own)
    p1 = bytearray()
    hs.read_message(recv(), p1)
    m2 = bytearray()
    hs.write_message(b"dissononce saw: " + bytes(p1), m2)
    send(m2)
    p3 = bytearray()
    c1, c2 = hs.read_message(recv(), p3)
    check_pin(hs, pinned)
    send(hs.symmetricstate.get_handshake_hash())
    send(c2.encrypt_with_ad(b"", b"dissononce saw: " + bytes(p3)))
    echo_loop(c2, c1)


def xx_initiator(prologue):
    dh = X25519DH()
    own, pinned = exchange_static_keys(dh)
    hs = new_handshake()
    hs.initialize(XXHandshakePattern(), True, prologue, s=own)
    m1 = bytearray()
    hs.write_message(b"hello from dissononce", m1)
    send(m1)
    p2 = bytearray()
    hs.read_message(recv(), p2)
    check_pin(hs, pinned)
    m3 = bytearray()
    c1, c2 = hs.write_message(b"dissononce saw: " + bytes(p2), m3)
    send(m3)
    send(hs.symmetricstate.get_handshake_hash())
    echo_loop(c1, c2)


def n_responder(prologue):
    dh = X25519DH()
    own = dh.generate_keypair()
    send(own.public.data)
    hs = new_handshake()
    hs.initialize(NHandshakePattern(), False, prologue, s=own)
    payload = bytearray()
    c1, _ = hs.read_message(recv(), payload)
    send(payload)
    send(hs.symmetricstate.get_handshake_hash())
    while True:
        message = recv()
        if not message:
            return
        send(c1.decrypt_with_ad(b"", message))


def n_initiator(prologue):
    responder = recv()
    if len(responder) != 32:
        die("responder key must be 32 bytes")
    hs = new_handshake()
    hs.initialize(NHandshakePattern(), True, prologue, rs=PublicKey(responder))
    message = bytearray()
    c1, _ = hs.write_message(b"sealed by dissononce", message)
    send(message)
    send(hs.symmetricstate.get_handshake_hash())
    for size in (0, 1000, 65519):
        send(c1.encrypt_with_ad(b"", pattern_bytes(size)))
    send(b"")


def main():
    if len(sys.argv) != 3:
        die("usage: noise_peer.py MODE PROLOGUE")
    modes = {
        "xx-responder": xx_responder,
        "xx-initiator": xx_initiator,
        "n-responder": n_responder,
        "n-initiator": n_initiator,
    }
    mode = modes.get(sys.argv[1])
    if mode is None:
        die("unknown mode " + sys.argv[1])
    try:
        mode(sys.argv[2].encode())
    except SystemExit:
        raise
    except Exception as e:  # a decryption failure or a protocol error
        die("%s: %s" % (type(e).__name__, e))
    stdout.flush()


if __name__ == "__main__":
    main()
