# Sourced by .ci/run first: nothing the run starts may move this machine's clock. The wall
# clock's distance from the monotonic clock is taken at the start and sampled all through the
# run by a background sampler, so a jump and back between the two ends counts too. The exit
# trap stops the sampler and fails the run when the largest change is more than a few seconds
# (far beyond what NTP slews in a run), or when the sampler ended early or left no sample.
CLOCK_MOVE_LIMIT_S=5
CLOCK_SAMPLE_S=0.25
clock_before=$(/usr/bin/python3 -c 'import time; print(time.time() - time.monotonic())')
clock_folder=$(mktemp -d)
clock_record=$clock_folder/largest
# The sampler keeps the largest change in the record (replaced whole), ends on TERM after a last
# sample, and on its own once this shell is gone.
/usr/bin/python3 - "$clock_record" "$clock_before" "$CLOCK_SAMPLE_S" $$ <<'PY' &
import os, select, signal, sys, time
record, before, period, parent = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
largest = -1.0
stop = False

def end(*_):
    global stop
    stop = True

def sample():
    global largest
    moved = abs(time.time() - time.monotonic() - before)
    if moved > largest:
        largest = moved
        with open(record + ".tmp", "w") as f:
            f.write(f"{largest}\n")
        os.replace(record + ".tmp", record)

signal.signal(signal.SIGTERM, end)
while not stop and os.getppid() == parent:
    sample()
    # A pause by select: time.sleep's absolute monotonic wait fails under libfaketime, by which
    # the guard's test moves this process's wall clock.
    select.select([], [], [], period)
sample()
PY
clock_sampler=$!
check_clock() {
  local status=$?
  if ! kill -TERM "$clock_sampler" 2>/dev/null; then
    echo "ci: the clock sampler ended before the run did" >&2
    status=1
  fi
  wait "$clock_sampler" 2>/dev/null || true
  /usr/bin/python3 - "$clock_record" "$clock_before" "$CLOCK_MOVE_LIMIT_S" <<'PY' || status=1
import sys, time
record, before, limit = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
try:
    with open(record) as f:
        largest = float(f.read())
except (OSError, ValueError):
    sys.exit("ci: the clock sampler left no sample: the machine's clock was not watched")
largest = max(largest, abs(time.time() - time.monotonic() - before))
if largest > limit:
    sys.exit(f"ci: the machine's wall clock moved by {largest:.1f} s against its monotonic clock during the run")
PY
  rm -rf "$clock_folder"
  exit "$status"
}
trap check_clock EXIT
