#!/usr/bin/python3
"""Reads a Prometheus text exposition on stdin with the Python client's own
parser and prints its samples as JSON: [[name, {label: value}, value], ...].
A text that the parser refuses ends it with exit code 1."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    samples = []
    for family in text_string_to_metric_families(sys.stdin.read()):
        for sample in family.samples:
            samples.append([sample.name, sample.labels, sample.value])
    json.dump(samples, sys.stdout)


if __name__ == "__main__":
    main()
