#!/usr/bin/env python3
"""The slider tables of the user guide, computed the way the plug-ins compute.

A slider holds 0..4096. An address octet is slider / 16.06 truncated toward
zero; a cue number is slider / 41.37 truncated toward zero, then kept within
1..99. For each octet (cue number) the table gives the smallest slider value
that yields it; every value up to the next entry minus one yields the same.
"Beat Offset" maps 0..4096 linearly to -250..+250 ms (2048 is 0 ms); its
table gives the slider value closest to each offset.

  docs/slider_values.py           print the tables as Markdown
  docs/slider_values.py --check   fail unless docs/user-guide.md holds them
"""
import math
import pathlib
from fractions import Fraction
import sys

SLIDER_MAX = 4096
OCTET_DIVISOR = 16.06
CUE_DIVISOR = 41.37
BEGIN, END = "<!-- slider tables: begin -->", "<!-- slider tables: end -->"


def octet(slider):
    return int(slider / OCTET_DIVISOR)  # int() truncates toward zero, as the plug-ins do


def cue_number(slider):
    return min(99, max(1, int(slider / CUE_DIVISOR)))


def smallest_slider(wanted, divisor):
    """The smallest slider value whose truncated quotient is `wanted`."""
    guess = math.ceil(wanted * divisor)
    # Step to the true boundary, so floating-point rounding of the product
    # cannot put the answer one off.
    while guess > 0 and int((guess - 1) / divisor) >= wanted:
        guess -= 1
    while int(guess / divisor) < wanted:
        guess += 1
    return guess


def octet_slider(n):
    value = smallest_slider(n, OCTET_DIVISOR)
    assert 0 <= value <= SLIDER_MAX and octet(value) == n and (value == 0 or octet(value - 1) == n - 1), n
    return value


def cue_slider(n):
    # Cue 1 starts at 0: the numbers below 1 are raised to 1.
    value = 0 if n == 1 else smallest_slider(n, CUE_DIVISOR)
    assert 0 <= value <= SLIDER_MAX and cue_number(value) == n, n
    assert n == 1 or cue_number(value - 1) == n - 1, n
    return value


def check_against_brute_force():
    """Every table entry agrees with a walk over all 4097 slider positions."""
    first_octet, first_cue = {}, {}
    for value in range(SLIDER_MAX + 1):
        # The exact quotient truncates to the same number as the double one, so
        # the tables hold whatever precision the DLL's arithmetic runs at.
        for divisor in (OCTET_DIVISOR, CUE_DIVISOR):
            assert math.floor(Fraction(value) / Fraction(divisor)) == int(value / divisor), (value, divisor)
        first_octet.setdefault(octet(value), value)
        first_cue.setdefault(cue_number(value), value)
    assert sorted(first_octet) == list(range(256))
    assert all(octet_slider(n) == first_octet[n] for n in range(256))
    assert all(cue_slider(n) == first_cue[n] for n in range(1, 100))


BEAT_OFFSET_ZERO = 2048
BEAT_OFFSET_RANGE_US = 250000


def beat_offset_us(slider):
    """The offset in microseconds, rounded half away from zero, as the plug-ins round."""
    steps = min(SLIDER_MAX, max(0, slider)) - BEAT_OFFSET_ZERO
    quotient, half = Fraction(steps * BEAT_OFFSET_RANGE_US, BEAT_OFFSET_ZERO), Fraction(1, 2)
    return int(quotient + half) if quotient >= 0 else -int(-quotient + half)


def beat_offset_slider(ms):
    """The slider value whose offset is closest to ms milliseconds."""
    value = min(range(SLIDER_MAX + 1), key=lambda v: abs(beat_offset_us(v) - ms * 1000))
    assert abs(beat_offset_us(value) - ms * 1000) <= 62, ms  # half a slider step
    return value


def address_row(label, octets):
    sliders = [octet_slider(n) for n in octets]
    assert [octet(s) for s in sliders] == list(octets)
    return f"| {label} | " + " | ".join(str(s) for s in sliders) + " |"


def grid(title, numbers, slider_of, columns=8):
    lines = ["| " + " | ".join([title, "slider"] * columns) + " |", "|" + "---|" * (2 * columns)]
    numbers = list(numbers)
    rows = math.ceil(len(numbers) / columns)
    for r in range(rows):
        cells = []
        for c in range(columns):
            i = c * rows + r  # read down the columns
            cells += [f"{numbers[i]:+d}" if title == "ms" and numbers[i] else str(numbers[i]),
                      str(slider_of(numbers[i]))] if i < len(numbers) else ["", ""]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def tables():
    check_against_brute_force()
    out = [BEGIN, "",
           "Common addresses (octet 1, 2, 3, 4 from left to right):", "",
           "| address | Octet 1 | Octet 2 | Octet 3 | Octet 4 |",
           "|---|---|---|---|---|",
           address_row("127.0.0.1 (this computer; the default)", (127, 0, 0, 1))]
    for last in (1, 2, 10, 100):
        out.append(address_row(f"192.168.0.{last}", (192, 168, 0, last)))
    for last in (1, 2, 10, 100):
        out.append(address_row(f"192.168.1.{last}", (192, 168, 1, last)))
    for last in (1, 2, 10):
        out.append(address_row(f"10.0.0.{last}", (10, 0, 0, last)))
    out += ["", "Every octet 0 to 255 (for the last number of your address, or any other):", "",
            grid("octet", range(0, 256), octet_slider), "",
            "Cue numbers 1 to 99 (for \"Upper Cue Point\" and, in the cue plug-in, \"Lower Cue Point\"; "
            "every value below 83 gives cue 1):", "",
            grid("cue", range(1, 100), cue_slider), "",
            "\"Beat Offset\", every 5 ms (negative: the lights before the beat; 2048 is 0 ms; one slider step is "
            "about 0.12 ms):", "",
            grid("ms", range(-250, 251, 5), beat_offset_slider), "", END]
    return "\n".join(out)


def main():
    text = tables()
    if sys.argv[1:] == ["--check"]:
        guide = (pathlib.Path(__file__).parent / "user-guide.md").read_text(encoding="utf-8")
        start, stop = guide.find(BEGIN), guide.find(END)
        if start < 0 or stop < 0 or guide[start:stop + len(END)] != text:
            sys.exit("docs/user-guide.md: the slider tables are missing or out of date; "
                     "paste the output of docs/slider_values.py between the markers")
        return
    print(text)


if __name__ == "__main__":
    main()
