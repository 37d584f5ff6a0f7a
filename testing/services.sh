# Starts and stops the outside services the integration tests use, on 127.0.0.1 with free ports
# and temporary directories. Sourced by scripts/test and scripts/bench:
#
#   tarn_services_start   starts redis-server and etcd, exports their addresses:
#                           TARN_TEST_REDIS_ADDR=127.0.0.1:<port>
#                           TARN_TEST_ETCD_ADDR=127.0.0.1:<port>
#                         a three-master Redis Cluster (no replicas), exporting:
#                           TARN_TEST_REDIS_CLUSTER_ADDRS=127.0.0.1:<p1>,127.0.0.1:<p2>,127.0.0.1:<p3>
#                         and the Kafka mock cluster (librdkafka's), exporting:
#                           TARN_TEST_KAFKA_ADDR=127.0.0.1:<port>
#                           TARN_TEST_KAFKA_TOPICS=<file: append a topic name to create it>
#                           TARN_TEST_SERVICES_DIR=<temp dir with pids, logs and data>
#   tarn_services_stop    stops them by process id and removes the temp dir
#
# Tests that restart a service call testing/service_ctl (same variables).

_tarn_port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Ports are taken below the kernel's range for outgoing connections (32768 and up on Linux), so
# that no connection of another program takes a port between its check here and the bind.
tarn_free_port() {
  local p lo=${1:-20000} span=${2:-12700}
  for _ in $(seq 1 200); do
    p=$(( (RANDOM % span) + lo ))
    if _tarn_port_free "$p"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

_tarn_wait() {  # _tarn_wait <seconds> <command...>
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A free port whose cluster bus port (port + 10000) is free too; both below 32768.
_tarn_cluster_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(tarn_free_port 20000 2700) || return 1
    if _tarn_port_free $((p + 10000)); then
      echo "$p"
      return 0
    fi
  done
  return 1
}

tarn_services_start() {
  local dir
  dir=$(mktemp -d /tmp/tarn-services.XXXXXX)
  export TARN_TEST_SERVICES_DIR="$dir"
  export TARN_TEST_REDIS_ADDR="127.0.0.1:$(tarn_free_port)"
  export TARN_TEST_ETCD_ADDR="127.0.0.1:$(tarn_free_port)"
  echo "127.0.0.1:$(tarn_free_port)" >"$dir/etcd.peer"
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" start redis
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" start etcd
  local p1 p2 p3 try
  # A port can still be taken between its check and the bind (by a parallel run): new ports then.
  for try in 1 2 3; do
    p1=$(_tarn_cluster_port)
    p2=$(_tarn_cluster_port)
    while [ "$p2" = "$p1" ]; do p2=$(_tarn_cluster_port); done
    p3=$(_tarn_cluster_port)
    while [ "$p3" = "$p1" ] || [ "$p3" = "$p2" ]; do p3=$(_tarn_cluster_port); done
    export TARN_TEST_REDIS_CLUSTER_ADDRS="127.0.0.1:$p1,127.0.0.1:$p2,127.0.0.1:$p3"
    if bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" start redis-cluster; then break; fi
    bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" stop redis-cluster || true
    rm -rf "$dir/redis-cluster"
    [ "$try" -lt 3 ] || return 1
  done
  export TARN_TEST_KAFKA_TOPICS="$dir/kafka.topics"
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" start kafka
  TARN_TEST_KAFKA_ADDR=$(cat "$dir/kafka.addr")
  export TARN_TEST_KAFKA_ADDR
}

tarn_services_stop() {
  [ -n "${TARN_TEST_SERVICES_DIR:-}" ] || return 0
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" stop redis || true
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" stop redis-cluster || true
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" stop etcd || true
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" stop kafka || true
  rm -rf "$TARN_TEST_SERVICES_DIR"
}
