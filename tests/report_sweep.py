#!/usr/bin/env python3
"""limreport under every x87 control word (or every MXCSR value), held against
the formats' definitions. Too long for CI (65,536 runs); run it by hand:

    tests/report_sweep.py build/default/limreport [--mxcsr]
    tests/report_sweep.py build/i386/limreport --against build/default/limreport

For each setting: the program ends with status 0 and nothing on stderr, its
JSON (schema 2) parses and names the setting as the one given, every limit
that is a value is the one the format defines at the precision and rounding
in force, "does not end" appears only where rounding upward makes it true,
and every fault names an exception that the setting unmasks. With --against,
the other build's report of the unit is the same, apart from the faulting
instructions' offsets. Prints the counts and the first failures; exits 1 if
any setting failed.
"""
import json
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction

# Significand bits (with the integer bit) and exponent bits of each format.
FORMATS = {"single": (24, 8), "double": (53, 11), "extended": (64, 15)}
X87_PRECISION = {0: 24, 2: 53, 3: 64}  # precision control 01 is reserved
EXCEPTIONS = ["invalid", "denormal", "zero_divide", "overflow", "underflow", "precision"]
UP = 2  # rounding control 10, in both units


def exact(text):
    """The exact value of C's hexadecimal float form (0xH.HHHpE)."""
    sign = -1 if text.startswith("-") else 1
    digits, exponent = text.lstrip("-")[2:].split("p")
    whole, _, fraction = digits.partition(".")
    value = Fraction(int(whole + fraction, 16), 16 ** len(fraction))
    return sign * value * Fraction(2) ** int(exponent)


def defined(name, precision, upward, subnormal_exponent=None):
    """The format's limits at `precision` bits; None for a walk that does not end."""
    bits, exponent_bits = FORMATS[name]
    emax = 2 ** (exponent_bits - 1) - 1
    emin = 1 - emax
    eps = Fraction(2) ** (1 - precision)
    if subnormal_exponent is None:
        subnormal_exponent = emin - (bits - 1)
    return {
        "smallest_subnormal": None if upward else Fraction(2) ** subnormal_exponent,
        "smallest_normal": Fraction(2) ** emin,
        "epsilon": None if upward else eps,
        "largest_power_of_two": Fraction(2) ** emax,
        "largest_finite": (2 - eps) * Fraction(2) ** emax,
    }


def wrong_limits(unit, expected_of, unmasked):
    """What in `unit` differs from expected_of(format name)."""
    wrong = []
    for name, f in unit["formats"].items():
        want = expected_of(name)
        for key, value in want.items():
            got = f[key]
            if "fault" in got:
                if got["fault"] not in unmasked:
                    wrong.append(f"{name} {key}: fault {got['fault']}, masked")
            elif got.get("does_not_end"):
                if value is not None:
                    wrong.append(f"{name} {key}: does not end")
            elif value is None or exact(got["hex"]) != value:
                wrong.append(f"{name} {key}: {got['hex']}")
        o = f["overflow"]
        if o["fault"] is not None and o["fault"] not in unmasked:
            wrong.append(f"{name} overflow: fault {o['fault']}, masked")
    return wrong


def check_x87(unit, word):
    if unit["control"] != f"0x{word:04X}" or unit["given"] is not True:
        return [f"control {unit['control']}, given {unit['given']}"]
    unmasked = [EXCEPTIONS[b] for b in range(6) if not word >> b & 1]
    upward = (word >> 10 & 3) == UP
    field = word >> 8 & 3
    candidates = [X87_PRECISION[field]] if field in X87_PRECISION else sorted(X87_PRECISION.values())
    best = None
    for p in candidates:

        def expected_of(name, p=p):
            # Single's and double's powers of two stay exact in the register,
            # whose range is extended's; extended's tiny results keep p bits.
            bits, exponent_bits = FORMATS[name]
            emin = 2 - 2 ** (exponent_bits - 1)
            sub = emin - (p - 1) if name == "extended" else None
            return defined(name, min(p, bits), upward, sub)

        wrong = wrong_limits(unit, expected_of, unmasked)
        if not wrong:
            return []
        best = best or wrong
    return best


def check_sse(unit, mxcsr):
    if unit["control"] != f"0x{mxcsr:04X}" or unit["given"] is not True:
        return [f"control {unit['control']}, given {unit['given']}"]
    upward = (mxcsr >> 13 & 3) == UP
    ftz, daz = bool(mxcsr & 0x8000), bool(mxcsr & 0x0040)

    def expected_of(name):
        bits, exponent_bits = FORMATS[name]
        emin = 2 - 2 ** (exponent_bits - 1)
        # FTZ flushes the first halving below the smallest normal; DAZ alone
        # makes it and reads it as zero next: either way the walk to zero ends.
        sub = emin if ftz else emin - 1 if daz else emin - (bits - 1)
        limits = defined(name, bits, upward, sub)
        if ftz or daz:
            limits["smallest_subnormal"] = Fraction(2) ** sub
        return limits

    return wrong_limits(unit, expected_of, [])


def measured_unit(program, option, value):
    """The report's unit under the setting, or what went wrong."""
    r = subprocess.run([program, "--json", f"--{option}={value:04X}"], capture_output=True, text=True)
    if r.returncode != 0 or r.stderr:
        return None, f"status {r.returncode}", [r.stderr.strip()]
    try:
        report = json.loads(r.stdout)
    except ValueError as e:
        return None, "no JSON", [str(e)]
    if report.get("schema_version") != 2:
        return None, "schema", [str(report.get("schema_version"))]
    return report["by_setting"]["sse" if option == "mxcsr" else "x87"], None, None


def without_offsets(unit):
    for f in unit["formats"].values():
        f["overflow"].pop("offset", None)
    return unit


def run(program, other, option, value, check):
    unit, outcome, why = measured_unit(program, option, value)
    if unit is None:
        return value, outcome, why
    wrong = check(unit, value)
    if other is not None and not wrong:
        other_unit, outcome, why = measured_unit(other, option, value)
        if other_unit is None:
            return value, "other " + outcome, why
        mine, theirs = without_offsets(unit), without_offsets(other_unit)
        if mine != theirs:
            differ = [f"{name} {k}: {a[k]} against {theirs['formats'].get(name, {}).get(k)}"
                      for name, a in mine["formats"].items() for k in a
                      if a[k] != theirs["formats"].get(name, {}).get(k)]
            return value, "builds differ", differ or [json.dumps(theirs)]
    return value, "wrong" if wrong else "right", wrong


def main():
    program = sys.argv[1]
    sse = "--mxcsr" in sys.argv[2:]
    other = sys.argv[sys.argv.index("--against") + 1] if "--against" in sys.argv else None
    option, check = ("mxcsr", check_sse) if sse else ("x87-control", check_x87)
    counts, failures = {}, []
    with ThreadPoolExecutor(max_workers=8) as pool:
        for value, outcome, wrong in pool.map(lambda v: run(program, other, option, v, check), range(65536)):
            counts[outcome] = counts.get(outcome, 0) + 1
            if outcome != "right" and len(failures) < 20:
                failures.append(f"  {value:04X} {outcome}: {'; '.join(wrong)[:300]}")
    against = f" against {other}" if other else ""
    print(f"{program} --{option}{against}: " + ", ".join(f"{n} {k}" for k, n in sorted(counts.items())))
    print("\n".join(failures))
    return 0 if counts.get("right", 0) == 65536 else 1


if __name__ == "__main__":
    sys.exit(main())
