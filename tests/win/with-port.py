#!/usr/bin/env python3
"""Runs a program with @PORT@ in its arguments replaced by a TCP port of 127.0.0.1, and ends as
the program ends.
    with-port.py FILE PROGRAM [ARGS...]    the port a fixture wrote into FILE
    with-port.py closed PROGRAM [ARGS...]  a port bound here and never listening: connections to
                                           it are refused, and no other program takes it meanwhile
"""
import socket
import subprocess
import sys


def run(port, command):
    return subprocess.call([arg.replace("@PORT@", str(port)) for arg in command])


source, command = sys.argv[1], sys.argv[2:]
if source == "closed":
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
        held.bind(("127.0.0.1", 0))
        sys.exit(run(held.getsockname()[1], command))
with open(source) as file:
    sys.exit(run(int(file.read()), command))
