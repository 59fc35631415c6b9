#!/usr/bin/env bash
# Fits of many series across test hosts, each host a network namespace of
# this machine with its own address and its own R processes, the workers
# started there as a user starts remote workers (through an ssh stand-in:
# a PSOCK cluster, mirai remote daemons, a future cluster plan), under
# faults of the network between the hosts: a delay, packet loss, a
# partition that heals and one that never does, a host's workers killed,
# and a host without the package. tools/check-hosts.R runs the scenarios
# and prints their table; each scenario counts as passed or failed in the
# tally of tools/lib.sh.
#
# Needs root and 'ip netns' (skipped with a message otherwise); installs
# nftables, vde-switch and vde-wirefilter from Debian when they are
# missing. Everything it makes (namespaces, bridges, taps, its nft table,
# the processes in its namespaces and those it started) is recorded and
# removed on exit.
#   bash tools/check-hosts.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
. tools/lib.sh

if [ "$(id -u)" != 0 ] || ! command -v ip > /dev/null ||
   ! ip netns list > /dev/null 2>&1; then
  echo "check-hosts: skipped (needs root and 'ip netns')"
  exit 0
fi

need=()
command -v nft > /dev/null || need+=(nftables)
command -v vde_switch > /dev/null || need+=(vde-switch)
command -v wirefilter > /dev/null || need+=(vde-wirefilter)
if [ ${#need[@]} -gt 0 ]; then
  echo "check-hosts: installing ${need[*]} from Debian"
  if ! { apt-get update -qq && apt-get install -y -qq "${need[@]}"; } \
       > /dev/null 2>&1; then
    echo "check-hosts: could not install ${need[*]}" >&2
    record 0 1
    exit 1
  fi
fi

suggests=$(bash tools/install-suggests.sh)
# A library of its own, so that other checks installing into .lib/release
# meanwhile do not pull the package from under its workers.
if ! bash tools/install-build.sh .lib/hosts; then
  record 0 1
  exit 1
fi

# Names of this run: a tag from the process id keeps two runs apart.
tag=$(printf '%04x' $(( $$ % 65536 )))
run=$(mktemp -d /tmp/trudavex-hosts.XXXXXX)
mkdir -p "$run/home"
net="10.$(( 200 + $$ % 50 )).$(( ($$ / 50) % 250 ))"
bridge="tdx${tag}br"
table="tdx${tag}"
hosts="h1 h2 h3"
started=()

cleanup() {
  local h ns pid
  for h in $hosts; do
    ns="tdx${tag}$h"
    for pid in $(ip netns pids "$ns" 2> /dev/null); do kill -9 "$pid" 2> /dev/null; done
  done
  for pid in "${started[@]}" $(cat "$run/pids" 2> /dev/null); do
    kill -9 "$pid" 2> /dev/null
  done
  for h in $hosts; do
    ip netns del "tdx${tag}$h" 2> /dev/null
    ip link del "tdx${tag}v${h#h}" 2> /dev/null
    ip link del "tdx${tag}d${h#h}" 2> /dev/null
    ip link del "tdx${tag}a${h#h}" 2> /dev/null
    ip link del "tdx${tag}b${h#h}" 2> /dev/null
  done
  ip link del "$bridge" 2> /dev/null
  nft delete table bridge "$table" 2> /dev/null
  rm -rf "$run"
}
rpid=
trap cleanup EXIT
trap '[ -n "$rpid" ] && kill -9 "$rpid" 2> /dev/null; exit 1' INT TERM

# The network: a bridge with a fixed address (its MAC fixed too, so that
# ARP does not go stale as ports come and go), and per host a veth pair,
# one end on the bridge, the other the host's eth0.
ip link add "$bridge" address "02:74:64:$(printf '%02x:%02x' $(( $$ % 256 )) $(( ($$ / 256) % 256 ))):01" type bridge
ip addr add "$net.1/24" dev "$bridge"
ip link set "$bridge" up
i=0
for h in $hosts; do
  i=$(( i + 1 ))
  ns="tdx${tag}$h"
  ip netns add "$ns"
  ip link add "tdx${tag}v$i" type veth peer name "tdx${tag}p$i"
  ip link set "tdx${tag}p$i" netns "$ns"
  ip netns exec "$ns" ip link set "tdx${tag}p$i" name eth0
  ip netns exec "$ns" ip addr add "$net.1$i/24" dev eth0
  ip netns exec "$ns" ip link set eth0 up
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" ip route add default via "$net.1"
  ip link set "tdx${tag}v$i" master "$bridge"
  ip link set "tdx${tag}v$i" up
done
# The script's own nft table: rules on the hosts' bridge ports.
nft add table bridge "$table"
nft add chain bridge "$table" pre "{ type filter hook prerouting priority 0; policy accept; }"
nft add chain bridge "$table" post "{ type filter hook postrouting priority 0; policy accept; }"

# The ssh stand-in, called as ssh is: rsh [-l USER] [OPTIONS] HOST COMMAND.
# Like ssh, it gives the command nothing of the caller's environment; each
# host has its own library, and "h3bare" is host h3 without TrudavexT.
cat > "$run/rsh" << EOF
#!/bin/sh
while [ \$# -gt 0 ]; do
  case "\$1" in
    -l) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
host=\$1
shift
libs="$root/.lib/hosts:$suggests"
case "\$host" in
  h3bare) ns=tdx${tag}h3; libs="$suggests"; name=h3 ;;
  h1|h2|h3) ns=tdx${tag}\$host; name=\$host ;;
  *) echo "rsh: no host \$host" >&2; exit 255 ;;
esac
exec ip netns exec "\$ns" env -i PATH=/usr/local/bin:/usr/bin:/bin \
  HOME="$run/home" R_LIBS="\$libs" TRUDAVEX_HOST="\$name" sh -c "\$*"
EOF
chmod +x "$run/rsh"

# Faults, run by tools/check-hosts.R: fault ACTION HOST [ARGUMENT].
cat > "$run/fault" << EOF
#!/bin/bash
action=\$1
host=\$2
i=\${host#h}
port=tdx${tag}v\$i
case "\$action" in
  partition)
    nft add rule bridge $table pre iifname "\$port" drop
    nft add rule bridge $table post oifname "\$port" drop ;;
  loss)
    nft add rule bridge $table pre iifname "\$port" numgen random mod 100 lt \$3 drop
    nft add rule bridge $table post oifname "\$port" numgen random mod 100 lt \$3 drop ;;
  heal)
    nft flush chain bridge $table pre
    nft flush chain bridge $table post ;;
  kill)
    for pid in \$(ip netns pids tdx${tag}\$host); do kill -9 \$pid; done ;;
  delay)
    # The host's link through a hub and a wirefilter that delays each
    # direction by \$3 (milliseconds, e.g. 50+10): veth -> bridge d <- tap a
    # = vde_switch = wirefilter = tap b -> the network's bridge.
    d=tdx${tag}d\$i; a=tdx${tag}a\$i; b=tdx${tag}b\$i
    ip link add \$d type bridge
    ip tuntap add \$a mode tap
    ip tuntap add \$b mode tap
    ip link set \$port nomaster
    ip link set \$port master \$d
    ip link set \$a master \$d
    ip link set \$b master $bridge
    ip link set \$d up; ip link set \$a up; ip link set \$b up
    mkdir -p $run/vde\$i
    vde_switch --daemon --hub --tap \$a --sock $run/vde\$i/ctl \
      --pidfile $run/vde\$i/switch.pid < /dev/null > $run/vde\$i/switch.log 2>&1
    for k in 1 2 3 4 5 6 7 8 9 10; do
      [ -S $run/vde\$i/ctl/ctl ] && break
      sleep 0.2
    done
    setsid -f sh -c "echo \\\$\\\$ > $run/vde\$i/filter.pid; sleep infinity | wirefilter -v $run/vde\$i/ctl:tap://\$b -d \$3" \
      < /dev/null > $run/vde\$i/filter.log 2>&1
    sleep 1
    cat $run/vde\$i/switch.pid >> $run/pids
    pgrep -P \$(cat $run/vde\$i/filter.pid) >> $run/pids
    cat $run/vde\$i/filter.pid >> $run/pids ;;
  undelay)
    d=tdx${tag}d\$i; a=tdx${tag}a\$i; b=tdx${tag}b\$i
    for pid in \$(pgrep -P \$(cat $run/vde\$i/filter.pid)) \$(cat $run/vde\$i/filter.pid) \$(cat $run/vde\$i/switch.pid); do
      kill -9 \$pid 2> /dev/null
    done
    ip link set \$port nomaster
    ip link set \$port master $bridge
    ip link del \$a; ip link del \$b; ip link del \$d
    rm -rf $run/vde\$i ;;
esac
EOF
chmod +x "$run/fault"

start=$(date +%s)
# In the background, so that a signal to this script ends it at once.
R_LIBS="$root/.lib/hosts:$suggests" Rscript tools/check-hosts.R \
  "$run" "$net.1" "$hosts" &
rpid=$!
wait "$rpid"
status=$?
echo "check-hosts: $(( $(date +%s) - start )) s"
exit $status
