"""Sums up one ctest run from its JUnit file: the counts, every failure, and
the slowest tests with their share of their time-out.

    ctest-summary.py NAME JUNIT.xml SHOW-ONLY.json DEFAULT-TIMEOUT SLOWEST SECONDS

SHOW-ONLY.json is `ctest --show-only=json-v1` of the same selection (it
holds the tests' own time-outs). Exits 1 when a test did not pass.
"""
import json
import sys
import xml.etree.ElementTree as ET


def main():
    name, junit, showonly, default_timeout, slowest, seconds = sys.argv[1:7]
    timeouts = {}
    with open(showonly, encoding="utf-8") as f:
        for test in json.load(f).get("tests", []):
            for prop in test.get("properties", []):
                if prop.get("name") == "TIMEOUT":
                    timeouts[test["name"]] = float(prop["value"])
    cases = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        cases.append((case.get("name"), float(case.get("time") or 0), case.get("status")))
    bad = [c for c in cases if c[2] not in ("run", "disabled", "notrun")]
    skipped = sum(1 for c in cases if c[2] == "notrun")
    print(f"{name}: {len(cases) - len(bad) - skipped} passed, {len(bad)} failed, "
          f"{skipped} skipped of {len(cases)} in {seconds} s")
    for test, secs, status in bad:
        print(f"  FAILED ({status}): {test} after {secs:.1f} s")
    for test, secs, _ in sorted(cases, key=lambda c: -c[1])[:int(slowest)]:
        limit = timeouts.get(test, float(default_timeout))
        print(f"  {secs:7.1f} s  {100 * secs / limit:3.0f}% of {limit:.0f} s  {test}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
