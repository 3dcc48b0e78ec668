#include "FactoryReset.h"

#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/VLog/VLog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

namespace {

constexpr const char* kTag = "FactoryReset";

// The reset script. It runs with stdin/stdout/stderr on /dev/null, reports to the system
// logger and the console, and ends by rebooting the machine. Files it creates are
// owner-only (umask 077); the keep archive, which holds the wrap key and the key store, is
// created only new (noclobber), never through a name someone else placed in /tmp.
constexpr std::string_view k_script = R"SCRIPT(#!/bin/sh
# Vorn factory reset: stops the controller, reformats the SD card, restores the shipped
# program, resets the OS settings keeping the device's identity, and reboots.
umask 077

TAG=vorn-factory-reset
KEEP=/tmp/vorn-factory-keep.tgz
CARD=/dev/sda1
MNT=/mnt/Vorn
GPIO=/sys/class/gpio
LED=22

say() {
	logger -t "$TAG" -- "$*" 2>/dev/null
	echo "$TAG: $*" >/dev/console 2>/dev/null
}

red_led() {
	echo "$1" >|"$GPIO/gpio$LED/value" 2>/dev/null
}

# 1. Leave the working folder on the card.
cd / || exit 1
say "factory reset started"

# 2. Red status LED on.
[ -d "$GPIO/gpio$LED" ] || echo "$LED" >|"$GPIO/export" 2>/dev/null
echo out >|"$GPIO/gpio$LED/direction" 2>/dev/null
red_led 1

# 3. Save the keep set; without it the OS settings are not reset.
KEEP_LIST=
for p in etc/vorn etc/wrap.key etc/sysupgrade.conf usr/bin/UpdateSoftware usr/bin/UpdateOS; do
	if [ -e "/$p" ] || [ -L "/$p" ]; then
		KEEP_LIST="$KEEP_LIST $p"
	fi
done
rm -f "$KEEP"
if [ -n "$KEEP_LIST" ] &&
	(set -C; tar -czf - -C / $KEEP_LIST >"$KEEP") 2>/dev/null &&
	[ -s "$KEEP" ] && [ -n "$(tar -tzf "$KEEP" 2>/dev/null | head -n 1)" ]; then
	say "keep set saved:$KEEP_LIST"
else
	rm -f "$KEEP"
	say "nothing to keep or packing failed: the OS settings will not be reset"
fi

# 4. Stop the controller.
/etc/init.d/VornController stop >/dev/null 2>&1
i=0
while [ "$i" -lt 15 ] && pgrep VornCore >/dev/null 2>&1; do
	sleep 1
	i=$((i + 1))
done
killall -9 VornCoreHealth VornController >/dev/null 2>&1

# 5. Release the card.
sync
fuser -k -m "$MNT" >/dev/null 2>&1
sleep 1
if ! umount "$MNT" 2>/dev/null; then
	sleep 2
	umount "$MNT" 2>/dev/null || umount -l "$MNT" 2>/dev/null
fi
sleep 1

# 6. Reformat the card and restore the shipped program.
if OUT=$(mkfs.ext4 -F -L Vorn "$CARD" 2>&1); then
	FORMATTED=1
else
	say "mkfs.ext4 failed: $OUT"
	sleep 3
	if OUT=$(mkfs.ext4 -F -F -L Vorn "$CARD" 2>&1); then
		FORMATTED=1
	else
		FORMATTED=0
		say "mkfs.ext4 failed again: $OUT"
	fi
fi
if [ "$FORMATTED" = 1 ]; then
	mkdir -p "$MNT"
	if mount "$CARD" "$MNT"; then
		cp /usr/bin/VornController "$MNT/VornController" && chmod 755 "$MNT/VornController"
		rm -rf "$MNT/lost+found"
		sync
		umount "$MNT"
		say "SD card formatted, program restored"
	else
		say "SD card formatted but could not be mounted"
	fi
else
	say "the SD card could not be formatted and is left as it is"
	red_led 0
fi

# 7. Reset the OS settings; the next boot restores the keep set like a system upgrade.
if [ -f "$KEEP" ]; then
	if jffs2reset -y >/dev/null 2>&1; then
		cp "$KEEP" /overlay/sysupgrade.tgz
		sync
		if [ -s /overlay/sysupgrade.tgz ]; then
			say "settings erased, keep set staged in /overlay/sysupgrade.tgz"
		else
			say "settings erased, but the keep set copy is missing"
		fi
	else
		say "the settings partition could not be erased; the settings stay as they are"
	fi
fi

# 8. Done.
say "factory reset done, rebooting"
sync
sleep 1
reboot
)SCRIPT";

int WriteScript(int fd)
{
  const char* bytes = k_script.data();
  size_t left = k_script.size();
  while (left > 0) {
    const ssize_t n = write(fd, bytes, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// The launcher's grandchild: a clean process that becomes the shell. Only calls that are
// safe after fork.
[[noreturn]] void ExecShell(const char* shell, const char* script, int reportFd)
{
  const int devNull = open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
  }
  rlimit limit{};
  int highest = FACTORYRESET_MAX_CLOSE_FD;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(highest))
    highest = static_cast<int>(limit.rlim_cur);
  for (int fd = 3; fd < highest; ++fd)
    if (fd != reportFd) close(fd);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
    signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>(script), nullptr};
  execv(shell, argv);
  const unsigned char code = static_cast<unsigned char>(errno != 0 ? errno : 1);
  if (write(reportFd, &code, 1) < 0) {
    // nobody to tell
  }
  _exit(127);
}

int Launch(const std::string& script)
{
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "pipe failed: errno=%d", errno);
    return -3;
  }
  const char* shell = g_Settings.factoryResetShell;
  const pid_t child = fork();
  if (child < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "fork failed: errno=%d", errno);
    close(report[0]);
    close(report[1]);
    return -3;
  }
  if (child == 0) {
    close(report[0]);
    if (setsid() < 0) _exit(126);
    const pid_t grandchild = fork();
    if (grandchild < 0) _exit(126);
    if (grandchild > 0) _exit(0);
    ExecShell(shell, script.c_str(), report[1]);
  }

  close(report[1]);
  int status = 0;
  pid_t waited;
  do
    waited = waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "waitpid failed: errno=%d", errno);
    close(report[0]);
    return -3;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "launcher child failed: status=0x%x", static_cast<unsigned>(status));
    close(report[0]);
    return -3;
  }

  unsigned char code = 0;
  ssize_t n;
  do
    n = read(report[0], &code, 1);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == 1) {
    VLOG(VLOG_LEVEL_ERR, kTag, "exec %s %s failed: errno=%d", shell, FACTORYRESET_SCRIPT_PATH, code);
    return -3;
  }
  return 0;
}

}  // namespace

int VornController_FactoryReset_RunScript()
{
  const std::string script = Platform_Path(FACTORYRESET_SCRIPT_PATH);
  // A fixed name in /tmp: whatever holds it now is removed, never opened, and the file is
  // made new; a link put in its place meanwhile makes the create fail.
  unlink(script.c_str());
  const int fd = open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FACTORYRESET_SCRIPT_MODE);
  if (fd < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "cannot create %s: errno=%d", FACTORYRESET_SCRIPT_PATH, errno);
    return -1;
  }
  const int writeError = WriteScript(fd);
  if (writeError != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "write %s failed: errno=%d", FACTORYRESET_SCRIPT_PATH, writeError);
    close(fd);
    unlink(script.c_str());
    return -2;
  }
  if (fchmod(fd, FACTORYRESET_SCRIPT_MODE) != 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "fchmod %s failed: errno=%d", FACTORYRESET_SCRIPT_PATH, errno);
  if (fsync(fd) != 0) VLOG(VLOG_LEVEL_WRN, kTag, "fsync %s failed: errno=%d", FACTORYRESET_SCRIPT_PATH, errno);
  close(fd);
  return Launch(script);
}
