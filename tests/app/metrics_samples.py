"""Parses a Prometheus text scrape with prometheus_client's own parser, as a scraper would.

Usage: metrics_samples.py FILE. Prints one JSON object: "families" maps each family's name to its
type; "samples" lists [sample name, labels, value]. A text the parser refuses ends with exit 1.
"""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    families = {}
    samples = []
    for family in text_string_to_metric_families(text):
        families[family.name] = family.type
        for s in family.samples:
            samples.append([s.name, s.labels, s.value])
    json.dump({"families": families, "samples": samples}, sys.stdout)


if __name__ == "__main__":
    main()
