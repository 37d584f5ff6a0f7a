// Hosts librdkafka's mock cluster for tests: one broker on 127.0.0.1 at a random port.
//
//   tarn_kafka_mock ADDR_FILE CONTROL_FILE [TOPIC...]
//
// Writes the bootstrap address to ADDR_FILE (and stdout). The mock cannot create topics through
// the admin API, so it creates them itself: the topics named on the command line at once, then
// every line appended to CONTROL_FILE ("topic" or "topic partitions"); each created topic is
// appended to CONTROL_FILE.done. Two more lines act on the broker and are appended to the same
// file once done: "!down" closes its connections and refuses new ones, "!up" takes connections
// again at the same address with the data it had. Runs until SIGTERM or SIGINT.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool Create(rd_kafka_mock_cluster_t* mc, const std::string& line, const std::string& done) {
  if (line == "!down" || line == "!up") {
    rd_kafka_resp_err_t err = line == "!down" ? rd_kafka_mock_broker_set_down(mc, -1)
                                              : rd_kafka_mock_broker_set_up(mc, -1);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::cerr << "kafka_mock: " << line << ": " << rd_kafka_err2str(err) << "\n";
      return false;
    }
    std::ofstream(done, std::ios::app) << line << "\n";
    return true;
  }
  std::istringstream in(line);
  std::string topic;
  int partitions = 1;
  if (!(in >> topic)) return false;
  in >> partitions;
  if (partitions < 1 || partitions > 64) partitions = 1;
  if (rd_kafka_mock_topic_create(mc, topic.c_str(), partitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::cerr << "kafka_mock: cannot create " << topic << "\n";
    return false;
  }
  std::ofstream(done, std::ios::app) << topic << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: tarn_kafka_mock ADDR_FILE CONTROL_FILE [TOPIC...]\n";
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage
              << "\nHosts librdkafka's mock Kafka cluster (one broker on 127.0.0.1) until SIGINT"
                 " or\nSIGTERM; writes its bootstrap address to ADDR_FILE and creates the topics"
                 " named\nthere and in the lines appended to CONTROL_FILE.\n";
    return 0;
  }
  if (argc < 3) {
    std::cerr << kUsage;
    return 2;
  }
  std::string addrFile = argv[1], control = argv[2], done = control + ".done";
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    std::cerr << "kafka_mock: " << errstr << "\n";
    return 1;
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, 1);
  if (!mc) {
    std::cerr << "kafka_mock: cannot start the mock cluster\n";
    rd_kafka_destroy(rk);
    return 1;
  }
  for (int i = 3; i < argc; ++i) Create(mc, argv[i], done);
  std::string addr = rd_kafka_mock_cluster_bootstraps(mc);
  {
    std::ofstream(addrFile + ".tmp") << addr << "\n";
    std::rename((addrFile + ".tmp").c_str(), addrFile.c_str());
  }
  std::cout << addr << std::endl;

  std::streamoff seen = 0;
  while (!g_stop) {
    std::ifstream in(control);
    if (in) {
      in.seekg(seen);
      std::string line;
      while (std::getline(in, line)) {
        if (in.eof()) break;  // a line still being written
        seen += static_cast<std::streamoff>(line.size()) + 1;
        Create(mc, line, done);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(rk);
  return 0;
}
