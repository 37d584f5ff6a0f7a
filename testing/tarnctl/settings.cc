/*
 * Turns a sample YAML file and a list of key=value overrides into the text of a settings file, and
 * writes such text to disk. RenderSettings parses the sample, then for each override parses the
 * value, lets CheckPath vet the key and only then calls SetKey. The first failure ends the work
 * with an error and no text.
 */
#include "testing/tarnctl/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tarn/config/tree.h"
#include "tarn/encoding/yaml/yaml.h"
#include "tarn/errors/errors.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarnctl {

namespace {

// SetKey makes room as the settings store does: a scalar on the way becomes a table and a list
// grows. For a settings file that hides typos, so both are refused here.
tarn::Error CheckPath(const tarn::DynMap& top, const std::string& key) {
  std::string prefix;
  // Walks the key one segment at a time, with prefix holding the part already passed. For
  // "http.addr.deeper" the third pass has prefix "http.addr"; when that is a scalar the key is
  // refused. The last segment itself may be missing from a table, but not from a list.
  for (size_t from = 0; from <= key.size();) {
    size_t dot = key.find('.', from);
    if (dot == std::string::npos) dot = key.size();
    const std::string seg = key.substr(from, dot - from);
    const tarn::Dyn* parent = prefix.empty() ? nullptr : tarn::config::LookupKey(top, prefix);
    if (parent != nullptr) {
      if (tarn::config::IsList(*parent)) {
        auto idx = tarn::config::ParseIndex(seg);
        if (!idx || *idx < 0 || static_cast<size_t>(*idx) >= parent->AsList().size()) {
          return tarn::errors::New(tarn::Sprintf("key %s: no element %s in %s", key, seg, prefix));
        }
      } else if (!tarn::config::IsTable(*parent)) {
        return tarn::errors::New(tarn::Sprintf("key %s: %s is not a table", key, prefix));
      }
    } else if (!prefix.empty()) {
      // Nothing exists at prefix, so nothing further down can be in the way.
      return nullptr;  // a new table from here on
    }
    prefix = prefix.empty() ? seg : prefix + "." + seg;
    from = dot + 1;
  }
  return nullptr;
}

}  // namespace

std::pair<Override, tarn::Error> ParseOverride(const std::string& text) {
  const auto eq = text.find('=');
  // An empty value is accepted ("a=" gives key "a"), an empty key is not.
  if (eq == std::string::npos || eq == 0) {
    return {{}, tarn::errors::New(tarn::Sprintf("want key=value, got %q", text))};
  }
  return {{text.substr(0, eq), text.substr(eq + 1)}, nullptr};
}

std::pair<std::string, tarn::Error> RenderSettings(const std::string& samplePath,
                                                   const std::vector<Override>& overrides) {
  std::ifstream in(samplePath, std::ios::binary);
  if (!in) return {"", tarn::errors::New(tarn::Sprintf("cannot read %s", samplePath))};
  std::ostringstream text;
  text << in.rdbuf();
  tarn::Dyn doc;
  if (tarn::Error err = tarn::yaml::Unmarshal(text.str(), &doc)) {
    return {"", tarn::errors::New(tarn::Sprintf("%s: %s", samplePath, err.Text()))};
  }
  tarn::DynMap top = doc.AsMap();
  // Overrides apply in order to the same tree, so a later one sees, and may replace, what an
  // earlier one set.
  for (const auto& o : overrides) {
    tarn::Dyn value;
    if (tarn::Error err = tarn::yaml::Unmarshal(o.value, &value)) {
      return {"", tarn::errors::New(tarn::Sprintf("value of %s: %s", o.key, err.Text()))};
    }
    if (tarn::Error err = CheckPath(top, o.key)) return {"", err};
    if (tarn::Error err = tarn::config::SetKey(top, o.key, value)) {
      return {"", tarn::errors::New(tarn::Sprintf("key %s: %s", o.key, err.Text()))};
    }
  }
  return tarn::yaml::Marshal(tarn::config::MakeTable(std::move(top)));
}

tarn::Error WriteFileAtomic(const std::string& path, const std::string& text) {
  // The temporary file lies in the same folder as path, as rename cannot cross file systems. Until
  // the rename, readers of path see the old content.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tarn::errors::New(tarn::Sprintf("cannot write %s", tmp));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done until all are out.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return tarn::errors::New(tarn::Sprintf("cannot write %s", tmp));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return tarn::errors::New(tarn::Sprintf("cannot rename %s", tmp));
  }
  return nullptr;
}

}  // namespace tarnctl
