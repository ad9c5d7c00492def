#!/usr/bin/env python3
"""Reads what the web agent's pages and snmpwalk say, for the page tests.

  pages_check.py compare PAGE LISTING WALK ENTRY...   prints every difference
      between the rows a page's table tags wrote and the rows of snmpwalk
      (-On -Oe output); nothing when they agree
  pages_check.py column WALK LISTING NAME            the values of one column
"""
import html
import re
import sys


def listing(path):
    oids = {}
    for line in open(path, encoding="latin-1"):
        parts = line.split()
        if len(parts) == 3:
            oids[parts[0]] = parts[1]
    return oids


def walk_value(text):
    text = text.strip()
    if text == '""':
        return ""
    m = re.match(r"^([A-Za-z0-9-]+): ?(.*)$", text, re.S)
    if not m:
        return text
    kind, value = m.group(1), m.group(2)
    if kind == "Hex-STRING":
        return bytes(int(b, 16) for b in value.split()).decode("latin-1")
    if kind == "STRING" and len(value) >= 2 and value[0] == '"' and value[-1] == '"':
        return value[1:-1]
    return value


def walk(path):
    rows = {}
    for line in open(path, encoding="latin-1"):
        if " = " not in line:
            continue
        oid, value = line.rstrip("\n").split(" = ", 1)
        rows[oid.lstrip(".")] = walk_value(value)
    return rows


def page_rows(page, entry):
    text = open(page, encoding="latin-1").read()
    m = re.search(r"function c%s\(tableRowIndex, ([^)]*)\)" % re.escape(entry), text)
    if not m:
        return None, None
    columns = [c.strip() for c in m.group(1).split(",")]
    rows = {}
    for line in re.findall(r"^%s\[\d+\] = new c%s\((.*)\);$" % (re.escape(entry), re.escape(entry)), text, re.M):
        values = [html.unescape(v) for v in re.findall(r'"([^"]*)"', line)]
        rows[values[0]] = dict(zip(columns, values[1:]))
    return columns, rows


def compare(page, listing_path, walk_path, entries):
    oids = listing(listing_path)
    snmp = walk(walk_path)
    problems = []
    for entry in entries:
        columns, rows = page_rows(page, entry)
        if columns is None:
            problems.append("%s: no table in the page" % entry)
            continue
        instances = set(rows)
        for column in columns:
            prefix = oids[column] + "."
            for oid in snmp:
                if oid.startswith(prefix):
                    instances.add(oid[len(prefix):])
        if not instances:
            problems.append("%s: no rows at all" % entry)
        for inst in sorted(instances):
            for column in columns:
                want = snmp.get(oids[column] + "." + inst)
                got = rows.get(inst, {}).get(column)
                if want != got:
                    problems.append("%s %s.%s: page %r, snmpwalk %r" % (entry, column, inst, got, want))
    print("\n".join(problems))


def column(walk_path, listing_path, name):
    prefix = listing(listing_path)[name] + "."
    for oid, value in walk(walk_path).items():
        if oid.startswith(prefix):
            print(value)


if __name__ == "__main__":
    if sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    elif sys.argv[1] == "column":
        column(sys.argv[2], sys.argv[3], sys.argv[4])
