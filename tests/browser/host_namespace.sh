#!/bin/sh
# What the test's host manifest starts (through a small launcher that adds
# the first two arguments):
#
#   host_namespace.sh SANDBOX HOST [arguments from the browser...]
#
# Runs HOST in a private mount namespace where SANDBOX/tmp is /tmp,
# SANDBOX/bin (the stand-ins) is /usr/local/bin and /usr/bin is an overlay in
# which /usr/bin/wg exists or not as SANDBOX/wg says ("present"/"absent"), so
# the machine's own files are never touched. The host's standard output goes
# to the browser and is also appended to SANDBOX/replies.bin; its standard
# error goes to SANDBOX/host.stderr. With SANDBOX/stray present, a few bytes
# are written to the browser before the host starts.
set -eu
sandbox=$1
host=$2
shift 2

# Only the host may write to the browser: fd 9 keeps the reply stream.
exec 9>&1 1>&2

exec unshare --mount --propagation private /bin/sh -eu -c '
sandbox=$1
host=$2
shift 2
# The sandbox may itself lie under /tmp (a checkout there): everything in it
# is used, or opened, before /tmp is covered.
mount --bind "$sandbox/bin" /usr/local/bin
mount -t tmpfs tmpfs "$sandbox/overlay"
mkdir "$sandbox/overlay/upper" "$sandbox/overlay/work"
mount -t overlay overlay \
  -o "lowerdir=/usr/bin,upperdir=$sandbox/overlay/upper,workdir=$sandbox/overlay/work" /usr/bin
if [ "$(cat "$sandbox/wg")" = present ]; then
  : > /usr/bin/wg
  chmod 755 /usr/bin/wg
else
  rm -f /usr/bin/wg
fi
if [ -e "$sandbox/stray" ]; then
  printf "stray" >&9
fi
# The host too is started through a descriptor opened beforehand.
exec 3>> "$sandbox/host.stderr" 4>> "$sandbox/host-exits.log" 5>> "$sandbox/replies.bin" \
  6< "$host"
mount --bind "$sandbox/tmp" /tmp
cd /
{
  status=0
  /proc/self/fd/6 "$@" 2>&3 3>&- 4>&- 5>&- 9>&- || status=$?
  echo "$status" >&4
} | tee -a /dev/fd/5 >&9
' host_namespace "$sandbox" "$host" "$@"
