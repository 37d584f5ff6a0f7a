/*
 * Keeps a mutex-guarded map from codec name to a borrowed codec pointer, built on first use.
 * Register writes an entry under the name the codec itself reports, and Invoke reads it back.
 */
#include "tarn/encoding/registry.h"

#include <map>
#include <mutex>

#include "tarn/encoding/json/json.h"
#include "tarn/encoding/msgpack/msgpack.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/encoding/toml/toml.h"
#include "tarn/encoding/xml/xml.h"
#include "tarn/encoding/yaml/yaml.h"
#include "tarn/log/log.h"

namespace tarn::encoding {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, const Codec*> codecs;
};

Registry& codecs() {
  static Registry* r = new Registry();  // process-wide, never destroyed
  return *r;
}

}  // namespace

void Register(const Codec* codec) {
  if (!codec) {
    log::Fatal("can't register a invalid codec");
    return;
  }
  std::string name = codec->Name();
  if (name.empty()) {
    log::Fatal("can't register a codec without name");
    return;
  }
  auto& r = codecs();
  // Name() was called before this point, so codec code does not run under the mutex.
  std::lock_guard lock(r.mu);
  if (r.codecs.count(name)) log::Warnf("the old %s codec will be overwritten", name);
  // Only the pointer is kept: a replaced codec is not deleted.
  r.codecs[name] = codec;
}

const Codec* Invoke(const std::string& name) {
  {
    // The inner block releases the mutex before the fatal line below is logged.
    auto& r = codecs();
    std::lock_guard lock(r.mu);
    auto it = r.codecs.find(name);
    if (it != r.codecs.end()) return it->second;
  }
  log::Fatalf("%s codec is not registered", name);
  return nullptr;
}

// A second call warns for each name and undoes replacements.
void Init() {
  Register(json::DefaultCodec);
  Register(proto::DefaultCodec);
  Register(toml::DefaultCodec);
  Register(xml::DefaultCodec);
  Register(yaml::DefaultCodec);
  Register(msgpack::DefaultCodec);
}

}  // namespace tarn::encoding
