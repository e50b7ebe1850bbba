#pragma once
// The benchmarks' stand-in for OpenVPN, a script run as "openvpn.exe": paced lines that carry
// their CLOCK_MONOTONIC time (BENCH_PACED of them, one every 0.5 ms), a pause, a burst of
// BENCH_BURST lines as fast as the pipe takes them, a "done" line, then it waits to be killed.
// Python's monotonic clock is the steady clock here.

namespace vpnombrix::bench {

inline constexpr const char* kFakeOpenVPN = R"(#!/usr/bin/env python3
import os, signal, sys, time
paced, burst = int(os.environ["BENCH_PACED"]), int(os.environ["BENCH_BURST"])
out = sys.stdout
for i in range(paced):
    out.write("paced %d %d\n" % (i, time.monotonic_ns())); out.flush(); time.sleep(0.0005)
time.sleep(0.2)
for i in range(burst):
    out.write("burst %d %d TCP/UDP: Preserving recently used remote address\n" % (i, time.monotonic_ns()))
out.write("done 0 0\n"); out.flush()
signal.pause()
)";

}  // namespace vpnombrix::bench
