"""The display's picture for scripts/app, in one process under one deadline:

    panel.py RUN [PNG]

Asks the run's display bridge stand-in (commands into the FIFO RUN/bridge.in, answers in
RUN/bridge.log) for its RAM in RUN/screen.ram until the panel shows a lit pixel. A blank panel
is sent "hello", the announcement a bridge gives after its start, which makes the program
bring the panel up; its first picture is then awaited. The whole wait ends after WAIT_S
seconds however slowly the machine runs: a panel still blank by then is taken as it is (and
said so on standard error). With PNG the picture is drawn there too. Exit 0 with the picture
in RUN/screen.ram, 1 when the bridge does not answer."""
import os
import stat
import sys
import time

WAIT_S = 60.0  # the whole wait, the bridge's answers and the panel's first picture
POLL_S = 0.05  # how often the bridge's log is looked at


class Bridge:
    def __init__(self, run, deadline):
        self.fifo = os.path.join(run, "bridge.in")
        self.log = os.path.join(run, "bridge.log")
        self.ram = os.path.join(run, "screen.ram")
        self.deadline = deadline

    def send(self, line):
        """One command; False when nobody reads the FIFO (the run has ended)."""
        try:
            fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return False
        if not stat.S_ISFIFO(os.fstat(fd).st_mode):
            os.close(fd)
            return False
        try:
            os.write(fd, (line + "\n").encode())
        except OSError:
            return False
        finally:
            os.close(fd)
        return True

    def dump(self):
        """The panel's RAM, or None when the bridge did not answer before the deadline."""
        try:
            offset = os.path.getsize(self.log)
        except OSError:
            return None
        answer = os.fsencode("dumped " + self.ram)
        if time.monotonic() >= self.deadline or not self.send("dump " + self.ram):
            return None
        while True:
            with open(self.log, "rb") as log:
                log.seek(offset)
                lines = log.read().split(b"\n")[:-1]  # complete lines only
            if answer in lines:
                with open(self.ram, "rb") as picture:
                    return picture.read()
            if time.monotonic() >= self.deadline:
                return None
            time.sleep(POLL_S)


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit("usage: panel.py RUN [PNG]")
    bridge = Bridge(argv[1], time.monotonic() + WAIT_S)
    ram = bridge.dump()
    if ram is None:
        print("app: the display bridge does not answer", file=sys.stderr)
        return 1
    if not any(ram):
        bridge.send("hello")
        while not any(ram):
            time.sleep(0.1)
            ram = bridge.dump()
            if ram is None and time.monotonic() < bridge.deadline:
                print("app: the display bridge does not answer", file=sys.stderr)
                return 1
            if ram is None:
                print("app: the display is still blank after %d s" % WAIT_S, file=sys.stderr)
                break
    if len(argv) == 3:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
        import oled_render

        oled_render.render(bridge.ram, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
