// Follows the registry's "mesh" list and answers, from memory, the addresses of a mesh instance
// (by id, for "direct") and of a service (by name, for "discovery").
//
// The list is read lazily, on the first lookup, by a task of its own that retries with back-off,
// so a registry that fails at that moment neither freezes the caller nor ends the process:
// lookups answer "not found service address" until a list has been read.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn/registry/registry.h"

namespace tarn::transport::grpc {

using Addrs = std::vector<std::string>;

struct MeshTables {
  std::map<std::string, std::shared_ptr<const Addrs>, std::less<>> byID;       // direct
  std::map<std::string, std::shared_ptr<const Addrs>, std::less<>> byService;  // discovery
};

// Builds both tables from a list of mesh instances; unparsable endpoints are logged and skipped.
MeshTables BuildTables(const registry::Instances& list);

class Mesh {
 public:
  // Lock order: mu_ only; no peer call is made while it is held.
  explicit Mesh(std::shared_ptr<registry::Discovery> discovery,
                std::chrono::milliseconds firstWait = std::chrono::seconds(10));
  ~Mesh();

  // The addresses of a mesh instance id, or null. The first lookup starts the watch task and
  // waits (at most firstWait) for its first read to succeed or fail.
  std::shared_ptr<const Addrs> ByID(std::string_view id);
  std::shared_ptr<const Addrs> ByService(std::string_view name);

 private:
  std::shared_ptr<const MeshTables> Tables();
  void Run(std::stop_token stop);
  void Publish(const registry::Instances& list);
  bool Pause(std::stop_token& stop, std::chrono::milliseconds d);

  std::shared_ptr<registry::Discovery> discovery_;
  std::chrono::milliseconds firstWait_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool started_ = false;
  bool firstDone_ = false;
  std::shared_ptr<const MeshTables> tables_ = std::make_shared<MeshTables>();
  std::shared_ptr<registry::Watcher> watcher_;
  std::jthread task_;
};

}  // namespace tarn::transport::grpc
