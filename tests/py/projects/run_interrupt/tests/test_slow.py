import os
import time


def test_first():
    with open(os.environ["QUORVEL_EVENTS"], "a") as f:
        f.write("started\n")
    time.sleep(30)


def test_second():
    with open(os.environ["QUORVEL_EVENTS"], "a") as f:
        f.write("second ran\n")
