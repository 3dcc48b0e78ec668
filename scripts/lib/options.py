"""The command-line conventions of the scripts in scripts/ written in Python, as
scripts/lib/options.sh gives them to the shell scripts: -h or --help prints the script's
description (its docstring) and exits 0; an option the script does not know exits 2. Call
standard_options first thing, before the script imports what it needs or touches a file."""
import os
import sys


def standard_options(doc, known=(), argv=None):
    argv = sys.argv if argv is None else argv
    args = argv[1:]
    if "-h" in args or "--help" in args:
        sys.stdout.write(doc.strip("\n") + "\n")
        sys.exit(0)
    for arg in args:
        if arg == "--":
            break
        if arg.startswith("-") and len(arg) > 1 and arg.split("=", 1)[0] not in known:
            sys.stderr.write("%s: unknown option %s (--help lists the options)\n" % (os.path.basename(argv[0]), arg))
            sys.exit(2)
