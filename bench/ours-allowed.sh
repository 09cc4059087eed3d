#!/bin/sh
# As ours.sh, with the reflector's clients restricted to a list of ten
# entries, the loopback client matched by the last: the cost of the check
# against ours.sh without a list.
#   OURS_BIN=build/linux/programs/Tarnwick ./bench.py --only tcp-connrate \
#       --forwarders ours=/path/to/bench/ours.sh,ours-allowed=/path/to/bench/ours-allowed.sh
OURS_ALLOWED_CLIENTS="10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, 198.18.0.0/15, fd00::/8, 2001:db8::/32, fe80::/10, 169.254.0.0/16, 127.0.0.0/8" \
    exec "$(dirname "$0")/ours.sh"
