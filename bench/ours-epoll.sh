#!/bin/sh
# As ours.sh, with the event loops forced onto epoll where the system has a
# ring: the two ways of the same build side by side.
#   OURS_BIN=build/linux/programs/Tarnwick bench/tcp-kernel.py --syscalls FWDBENCH 16 10 \
#       ours=bench/ours.sh ours-epoll=bench/ours-epoll.sh
TARNWICK_NO_IO_URING=1 exec "$(dirname "$0")/ours.sh"
