#!/usr/bin/python3
"""Signs payloads for the envelope tests with python3-cryptography, a signer
independent of the product's own code.

stdin:  {"payloads": [base64, ...]}
stdout: {"spki": base64 DER (uncompressed point), "spki_compressed": base64 DER,
         "signatures": [base64 of r||s, ...]}
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

# SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (34 bytes) }
COMPRESSED_SPKI_PREFIX = bytes.fromhex("3039301306072a8648ce3d020106082a8648ce3d030107032200")


def main():
    job = json.load(sys.stdin)
    key = ec.generate_private_key(ec.SECP256R1())
    public = key.public_key()
    spki = public.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    point = public.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)
    signatures = []
    for text in job["payloads"]:
        der = key.sign(base64.b64decode(text), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        signatures.append(base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode())
    json.dump({
        "spki": base64.b64encode(spki).decode(),
        "spki_compressed": base64.b64encode(COMPRESSED_SPKI_PREFIX + point).decode(),
        "signatures": signatures,
    }, sys.stdout)


if __name__ == "__main__":
    main()
