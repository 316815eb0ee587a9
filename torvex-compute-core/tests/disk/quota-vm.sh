#!/usr/bin/env bash
# Boots a stock Debian kernel (which has quota support, unlike the host's)
# under qemu with a small initramfs: busybox, the given test binary with its
# libraries, the few kernel modules ext4 and project quotas need, and an
# ext4 image made here with project quotas. Inside, the image is mounted with
# prjquota enforced and the test binary runs against it.
#   quota-vm.sh TEST_BINARY WORK_DIR
# The kernel comes from TORVEX_TEST_KERNEL_DIR (default
# /usr/local/lib/torvex/test-kernel: vmlinuz and modules/*.ko, put there by
# scripts/install-deps.sh). The machine has no network device.
set -euo pipefail

test_binary=$1
work=$2
kernel_dir=${TORVEX_TEST_KERNEL_DIR:-/usr/local/lib/torvex/test-kernel}
modules=(crc16 crc32c_generic mbcache jbd2 ext4 quota_tree quota_v2 loop)

fail() { echo "quota-vm: $*" >&2; exit 1; }
[ -x "$test_binary" ] || fail "no test binary at $test_binary"
[ -r "$kernel_dir/vmlinuz" ] || fail "no kernel at $kernel_dir/vmlinuz (run scripts/install-deps.sh)"
for m in "${modules[@]}"; do [ -r "$kernel_dir/modules/$m.ko" ] || fail "no module $m.ko in $kernel_dir/modules"; done
command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 is missing (package qemu-system-x86)"
busybox=$(command -v busybox) || fail "busybox is missing (package busybox-static)"
mkfs=$(command -v mkfs.ext4 || echo /usr/sbin/mkfs.ext4)

rm -rf "$work"
root="$work/root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,q,m,t}
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
for m in "${modules[@]}"; do cp "$kernel_dir/modules/$m.ko" "$root/m/"; done

# The test binary and every library it loads, at the same paths. The machine
# holds its whole image in memory, twice while it unpacks it: the guest's copy
# of the binary goes without its debug information (a third of a sanitizer
# build's size; its symbols stay, so that a report inside still names the
# functions).
objcopy --strip-debug "$test_binary" "$root/t/test"
while read -r lib; do
  [ -n "$lib" ] || continue
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done < <(ldd "$test_binary" | awk '/=> \//{print $3} /^[[:space:]]*\/.*ld-linux/{print $1}')

truncate -s 48M "$root/fs.img"
"$mkfs" -q -F -O quota,project -E quotatype=usrquota:grpquota:prjquota "$root/fs.img"

cat > "$root/init" <<'INIT'
#!/bin/sh
export PATH=/bin
busybox mount -t proc proc /proc
busybox mount -t sysfs sys /sys
busybox mount -t devtmpfs dev /dev
busybox mount -t tmpfs tmp /tmp
for m in crc16 crc32c_generic mbcache jbd2 ext4 quota_tree quota_v2 loop; do
  busybox insmod /m/$m.ko || echo "TORVEX-VM insmod $m failed"
done
busybox losetup /dev/loop0 /fs.img && busybox mount -t ext4 -o prjquota /dev/loop0 /q || echo "TORVEX-VM mount failed"
cd /tmp
TORVEX_QUOTA_FS=/q HOME=/tmp TMPDIR=/tmp /t/test --gtest_color=no
echo "TORVEX-VM-RESULT $?"
busybox sync
busybox poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . -print | "$busybox" cpio -o -H newc 2>/dev/null) > "$work/initrd"

# KVM only on a processor with hardware virtualisation: some virtual machines
# offer a /dev/kvm without it (a paravirtual KVM such as PVM), under which a
# stock kernel never boots, and the test would spin until its time-out.
# Emulated, the machine boots and runs its tests in about 20 s.
accel=tcg
if grep -qwE 'vmx|svm' /proc/cpuinfo && [ -r /dev/kvm ] && [ -w /dev/kvm ] && exec 3<>/dev/kvm 2>/dev/null; then
  exec 3>&-
  accel=kvm
fi
# Memory for the kernel and the test beside the image and its unpacked files.
image_mib=$(( $(stat -c %s "$work/initrd") / 1048576 + 1 ))
memory_mib=$(( 512 + 2 * image_mib ))
(( memory_mib >= 768 )) || memory_mib=768
echo "quota-vm: booting with $accel and $memory_mib MiB for an image of $image_mib MiB"
log="$work/console.log"
timeout 240 qemu-system-x86_64 -accel "$accel" -m "$memory_mib" -smp 2 -nographic -no-reboot -nic none \
  -kernel "$kernel_dir/vmlinuz" -initrd "$work/initrd" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init" </dev/null 2>&1 | tee "$log" || true
grep -q '^TORVEX-VM-RESULT 0' "$log" || fail "the tests inside the machine did not pass (console: $log)"
