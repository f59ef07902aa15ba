"""A vfork child that closes descriptors, as Python's subprocess makes it: the child is made with vfork
and closes the descriptors before it execs. Run with the trace over the
simulator preloaded: the parent's next exchange is served, and the trace
shows no close the child made as the parent's.
Usage: python_subprocess.py LIBTARVISH TRACE_FILE"""
import ctypes
import os
import subprocess
import sys

# The trace opens its file at its first line: a file of an earlier run goes first.
if os.path.exists(sys.argv[2]):
    os.unlink(sys.argv[2])
lib = ctypes.CDLL(sys.argv[1])
llid = ctypes.c_uint16(0)
before = lib.eponStack_CtlGetLLID(0, ctypes.byref(llid))
subprocess.run(["true"], close_fds=True, check=True)
llid.value = 0
after = lib.eponStack_CtlGetLLID(0, ctypes.byref(llid))
with open(sys.argv[2]) as f:
    closes = [line for line in f if "close fd=" in line]
print(f"before rc={before}, after rc={after} llid={llid.value}, closes traced: {closes}")
sys.exit(0 if before == 0 and after == 0 and llid.value == 1 and not closes else 1)
