// The store's default decoder, encoder and scanner: one codec per file format.
#include <algorithm>
#include <cctype>

#include "tarn/config/config.h"
#include "tarn/config/tree.h"
#include "tarn/encoding/json/json.h"
#include "tarn/encoding/toml/toml.h"
#include "tarn/encoding/xml/xml.h"
#include "tarn/encoding/yaml/yaml.h"
#include "tarn/errors/errors.h"

namespace tarn::config {
namespace {

// Case is ignored, so "YML" and "yaml" give the same codec. Any other name gives null, which each
// caller tests before using the result.
const encoding::Codec* CodecFor(std::string_view format) {
  std::string f(format);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char may hold for a non-ASCII byte.
  std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return std::tolower(c); });
  if (f == "json") return json::DefaultCodec;
  if (f == "yaml" || f == "yml") return yaml::DefaultCodec;
  if (f == "toml") return toml::DefaultCodec;
  if (f == "xml") return xml::DefaultCodec;
  return nullptr;
}

}  // namespace

// The format is settled before the content is parsed. Follow relies on this when it decodes an
// empty string just to learn whether a format is known, and LoadAll passes over ErrInvalidFormat
// without a report.
std::pair<Dyn, Error> DefaultDecoder(std::string_view format, std::string_view content) {
  const encoding::Codec* codec = CodecFor(format);
  if (codec == nullptr) return {Dyn(), errors::ErrInvalidFormat};
  Dyn out;
  if (Error err = codec->Unmarshal(content, &out)) return {Dyn(), err};
  // A settings file holds a table, or else a list; a document of nothing is an empty table.
  const Dyn& v = out.Indirect();
  if (v.IsNil() || v.IsNullRef()) return {MakeTable(DynMap()), nullptr};
  if (v.type() == Type::Map || IsList(v)) return {v, nullptr};
  // A lone scalar, such as a document holding just 42, is refused here even when the codec parses
  // it.
  return {Dyn(), NewTextError(codec->Name() + ": the content is neither a table nor a list")};
}

std::pair<std::string, Error> DefaultEncoder(std::string_view format, const Dyn& content) {
  const encoding::Codec* codec = CodecFor(format);
  if (codec == nullptr) return {std::string(), errors::ErrInvalidFormat};
  return codec->Marshal(content);
}

// Unlike DefaultDecoder, this puts no table-or-list condition on the content: the codec's result
// for dest is final.
Error DefaultScanner(std::string_view format, std::string_view content, encoding::Target dest) {
  const encoding::Codec* codec = CodecFor(format);
  if (codec == nullptr) return errors::ErrInvalidFormat;
  return codec->Unmarshal(content, dest);
}

}  // namespace tarn::config
