#!/usr/bin/python3
"""Checks tool descriptions as an MCP client would: every "inputSchema" is a valid JSON
Schema, and each listed call's arguments validate against its tool's schema or not, as
expected.

    check_schemas.py FILE    FILE: {"tools": [...], "calls": [[tool, arguments, valid], ...]}
"""

import json
import sys

import jsonschema


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    schemas = {}
    for tool in plan["tools"]:
        schema = tool["inputSchema"]
        jsonschema.Draft202012Validator.check_schema(schema)
        schemas[tool["name"]] = schema
    failures = []
    for name, arguments, valid in plan["calls"]:
        errors = list(jsonschema.Draft202012Validator(schemas[name]).iter_errors(arguments))
        if bool(errors) == valid:
            failures.append("%s %s: expected %s, got %s" % (name, json.dumps(arguments), valid,
                                                            [e.message for e in errors]))
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
