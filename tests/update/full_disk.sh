#!/usr/bin/env bash
# Runs the install mode of a copy of an installed tree on a small file system of its own that is all
# but full, in a private mount namespace that ends with this script; prints the tree before and after,
# the step's status and what it wrote to standard error. Ends with 77 where no file system can be
# mounted.
# Usage: full_disk.sh MOUNT_POINT TREE REQUEST_FILE FREE_BYTES
set -euo pipefail
if [ "${MIROK_IN_NAMESPACE:-}" != 1 ]; then
  MIROK_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@" 2>/dev/null || exit 77
fi
# Room for the tree and a few mebibytes more, which the filler below takes.
size=$(( $(du -sb "$2" | cut -f1) + 4 * 1024 * 1024 ))
mount -t tmpfs -o "size=$size,mode=0755" tmpfs "$1" || exit 77
mkdir "$1/opt"
cp -a "$2" "$1/opt/"
tree=$1/opt/$(basename "$2")
# Full, then room for a few pages and no more.
dd if=/dev/zero of="$1/filler" bs=4096 2>/dev/null || true
truncate -s "-$4" "$1/filler"
show() { (cd "$1/opt" && find . -printf '%y %m %p\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }
show "$1"
echo "---"
set +e
"$tree/bin/roza-mirok" --install-update <"$3" 2>"$1/errors"
echo "status $?"
set -e
cat "$1/errors"
echo "---"
show "$1"
