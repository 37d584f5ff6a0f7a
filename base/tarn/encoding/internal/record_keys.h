// Key mapping shared by the codecs that fill typed variables through the framework JSON reader:
// a decoded document names record fields by the format's own tag ("yaml", "toml", "xml",
// "msgpack"), the JSON reader by the `json` tag.
#pragma once

#include <string_view>

#include "tarn/core/dyn/dyn.h"

namespace tarn::encoding::internal {

struct KeyRules {
  std::string_view tag;        // the format's tag key
  bool lower_default = false;  // untagged fields are named in lower case (YAML)
  bool exported_only = false;  // only capitalised fields take part (MessagePack)
  bool one_as_list = false;    // a lone value for a field holding a list is a list of one (XML)
};

// The document with the keys of record fields renamed to their JSON keys, and entries for fields
// the format leaves out ("-") dropped. A field tagged ",chardata" takes the key "#text". Nested
// records are followed through the current values of the object's fields. Anything that is not a
// map of a record comes back unchanged.
Dyn ToJsonKeys(const Dyn& doc, const RecordType* type, const void* object, const KeyRules& rules);

}  // namespace tarn::encoding::internal
