"""The command-line conventions the Python programs in sim/ share with the C++ ones: a first
argument --help or -h prints the usage and the program's description on standard output and
exits 0; --version prints the program's name and the controller's software version."""
import os
import sys

# The software version the controller and every stand-in report.
VERSION = 132396


def standard_options(usage, description="", argv=None):
    """Answers a first argument --help, -h or --version and exits; with no usage the help is
    left to the program's own argument parser."""
    argv = sys.argv if argv is None else argv
    if len(argv) < 2:
        return
    if usage is not None and argv[1] in ("--help", "-h"):
        text = "usage: " + usage + "\n"
        if description:
            text += "\n" + description.strip("\n") + "\n"
        sys.stdout.write(text)
        sys.exit(0)
    if argv[1] == "--version":
        print("%s %d" % (os.path.basename(argv[0]), VERSION))
        sys.exit(0)
