# Starts and stops the outside services the integration tests use, on 127.0.0.1 with free ports
# and temporary directories. Sourced by scripts/test and scripts/bench:
#
#   tarn_services_start   starts redis-server and etcd, exports their addresses:
#                           TARN_TEST_REDIS_ADDR=127.0.0.1:<port>
#                           TARN_TEST_ETCD_ADDR=127.0.0.1:<port>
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

tarn_free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( (RANDOM % 30000) + 20000 ))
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

tarn_services_start() {
  local dir
  dir=$(mktemp -d /tmp/tarn-services.XXXXXX)
  export TARN_TEST_SERVICES_DIR="$dir"
  export TARN_TEST_REDIS_ADDR="127.0.0.1:$(tarn_free_port)"
  export TARN_TEST_ETCD_ADDR="127.0.0.1:$(tarn_free_port)"
  echo "127.0.0.1:$(tarn_free_port)" >"$dir/etcd.peer"
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" start redis
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" start etcd
  export TARN_TEST_KAFKA_TOPICS="$dir/kafka.topics"
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" start kafka
  TARN_TEST_KAFKA_ADDR=$(cat "$dir/kafka.addr")
  export TARN_TEST_KAFKA_ADDR
}

tarn_services_stop() {
  [ -n "${TARN_TEST_SERVICES_DIR:-}" ] || return 0
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" stop redis || true
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" stop etcd || true
  bash "$(dirname "${BASH_SOURCE[0]}")/service_ctl" stop kafka || true
  rm -rf "$TARN_TEST_SERVICES_DIR"
}
