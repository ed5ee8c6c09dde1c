#!/usr/bin/env python3
"""Writes the seed inputs of driver_fuzz into corpus/ beside this script.

The target reads its input through FuzzedDataProvider: integers and choices
from the end, byte blocks from the front. The seeds are reproducible byte
strings of several lengths, with a few shaped ones: all zero (every choice
takes its first branch), all 0xFF (the largest values everywhere), and a
pattern that makes many short operations. Crash inputs that were found and
fixed are kept in corpus/ as well (named regress-*) and listed in README.md;
this script leaves them alone.
"""
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def main():
    os.makedirs(CORPUS, exist_ok=True)
    rnd = random.Random(0x5EED)
    seeds = {
        "seed-zero-64": bytes(64),
        "seed-ff-64": b"\xff" * 64,
        "seed-ops-256": bytes((i * 37 + 11) & 0xFF for i in range(256)),
    }
    for n in (16, 128, 512, 1024, 2048):
        seeds["seed-random-%d" % n] = bytes(rnd.getrandbits(8) for _ in range(n))
    for name, data in seeds.items():
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
