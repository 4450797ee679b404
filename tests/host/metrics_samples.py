#!/usr/bin/python3
"""Reads a /metrics answer with the Prometheus client's text-format parser.

Usage: metrics_samples.py FILE. Prints one sample a line as
"name{label="value",...} value" (labels sorted by name, no braces when there
are none) and exits 1 with the parser's message when the text does not parse.
"""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
                name = sample.name + ("{" + labels + "}" if labels else "")
                print(f"{name} {sample.value!r}")
    except Exception as e:  # the parser raises ValueError and others
        print(f"not the Prometheus text format: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
