#!/usr/bin/python3
"""Reference computations for the optimum-start tests, written independently with numpy and scipy.

Usage: oracle.py <command> <input json>; prints a JSON result.
  ekf    one predict and one update of the test filter (the same f and h as the C++ test)
  step   the exact two-node step through scipy.linalg.expm
  pekf   decodes a "PEKF" byte form given as hex
  posm   decodes a model file and checks its CRC-32 with zlib
"""
import json
import math
import struct
import sys

import numpy as np


def f(x, u, dt):
    # Test transition: nonlinear, couples every state.
    y = x.copy()
    y[0] = x[0] + dt * (0.3 * (x[1] - x[0]) + math.sin(x[2]) + u)
    y[1] = x[1] * math.exp(-0.05 * dt) + 0.01 * x[0] * dt
    y[2] = x[2] + 0.001 * x[0] * x[1] * dt
    for i in range(3, len(x)):
        y[i] = x[i] + 0.002 * dt * x[i - 1]
    return y


def h(x, m):
    if m == 1:
        return np.array([x[0] + 0.5 * x[2] ** 2])
    return np.array([x[0] + 0.5 * x[2] ** 2, x[1] * x[2]])


def step_of(v):
    return 1e-6 * abs(v) if abs(v) > 1.0 else 1e-6


def jacobian(fun, x, rows):
    n = len(x)
    J = np.zeros((rows, n))
    for i in range(n):
        d = step_of(x[i])
        up = x.copy()
        down = x.copy()
        up[i] = x[i] + d
        down[i] = x[i] - d
        J[:, i] = (fun(up) - fun(down)) / (up[i] - down[i])
    return J


def ekf(args):
    x = np.array(args["x"], dtype=float)
    n = len(x)
    m = args["m"]
    P = np.array(args["P"], dtype=float).reshape(n, n)
    q = np.array(args["q"], dtype=float)
    r = np.array(args["r"], dtype=float)
    frozen = args["frozen"]
    u, dt, z = args["u"], args["dt"], np.array(args["z"], dtype=float)

    F = jacobian(lambda s: f(s, u, dt), x, n)
    x = f(x, u, dt)
    P = F @ P @ F.T + np.diag(q * dt)
    P = 0.5 * (P + P.T)
    predicted = {"x": x.tolist(), "P": P.flatten().tolist()}

    H = jacobian(lambda s: h(s, m), x, m)
    y = z - h(x, m)
    S = H @ P @ H.T + np.diag(r)
    K = P @ H.T @ np.linalg.inv(S)
    for i in range(n):
        if frozen[i]:
            K[i, :] = 0.0
    x = x + K @ y
    A = np.eye(n) - K @ H
    P = A @ P @ A.T + K @ np.diag(r) @ K.T
    P = 0.5 * (P + P.T)
    return {"predicted": predicted, "x": x.tolist(), "P": P.flatten().tolist(),
            "y": y.tolist(), "S": np.diag(S).tolist()}


def step(args):
    from scipy.linalg import expm
    k1, k2, k3, k4, gh, kw, ks, kb = args["rates"]
    u, To, v, S, dt = args["u"], args["To"], args["v"], args["S"], args["dt"]
    vv = v if (math.isfinite(v) and v > 0) else 0.0
    k2e = k2 * max(1 + kw * vv, 0.1)
    # Augmented linear system: the constant drive as a third state.
    A = np.array([[-(k1 + k2e), k1, gh * u + k2e * To + ks * S + kb],
                  [k3, -(k3 + k4), k4 * To],
                  [0.0, 0.0, 0.0]])
    out = expm(A * dt / 3600.0) @ np.array([args["Tr"], args["Tm"], 1.0])
    return {"Tr": out[0], "Tm": out[1]}


def pekf(args):
    raw = bytes.fromhex(args["hex"])
    magic, version, zero, n, m = struct.unpack_from("<4sBBBB", raw, 0)
    x = struct.unpack_from("<%dd" % n, raw, 8)
    P = struct.unpack_from("<%dd" % (n * n), raw, 8 + 8 * n)
    return {"magic": magic.decode(), "version": version, "zero": zero, "n": n, "m": m,
            "x": list(x), "P": list(P), "size": len(raw)}


def posm(args):
    import zlib
    raw = open(args["path"], "rb").read()
    (magic, file_version, model_version, terms, building, pad, learned, updates, outliers, heatups,
     gaps, ext_len, state_len, wall, pad2) = struct.unpack_from("<4sHHBBHdIIIIIIqI", raw, 0)
    crc, = struct.unpack_from("<I", raw, len(raw) - 4)
    state = raw[56:56 + state_len]
    return {"magic": magic.decode(), "fileVersion": file_version, "modelVersion": model_version,
            "terms": terms, "building": building, "pad": pad, "learned": learned, "updates": updates,
            "outliers": outliers, "heatups": heatups, "gaps": gaps, "extension": ext_len,
            "state": state_len, "wall": wall, "pad2": pad2, "size": len(raw),
            "crcOk": crc == zlib.crc32(raw[:-4]),
            "pekf": pekf({"hex": state.hex()}),
            "extensionHex": raw[56 + state_len:56 + state_len + ext_len].hex()}


def main():
    command, path = sys.argv[1], sys.argv[2]
    with open(path) as fh:
        args = json.load(fh)
    result = {"ekf": ekf, "step": step, "pekf": pekf, "posm": posm}[command](args)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
