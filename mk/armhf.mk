# The 32-bit ARM check: a Debian 13 armhf root under qemu-user (made once under build/armhf, then
# reused), korvane built there for the ARMv6 + VFP baseline, its torch-free tests, native tests and a
# short property fuzz. Not part of the test command; run it before closing 32-bit work.
.PHONY: armhf-check
armhf-check:
	bash scripts/armhf-check.sh
