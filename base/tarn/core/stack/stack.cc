#include "tarn/core/stack/stack.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tarn::stack {
namespace {

struct OwnedFrame {
  std::string function;
  std::string file;
  int line = 0;
};

// The frames one code address stands for, innermost (deepest inline) first.
using Resolved = std::vector<OwnedFrame>;

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

// Name of a subprogram or inlined-subroutine entry, following its abstract origin.
std::string DieName(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  if (dwarf_attr_integrate(die, DW_AT_linkage_name, &attr) != nullptr ||
      dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr) != nullptr) {
    if (const char* s = dwarf_formstring(&attr)) return Demangle(s);
  }
  if (dwarf_attr_integrate(die, DW_AT_name, &attr) != nullptr) {
    if (const char* s = dwarf_formstring(&attr)) return s;
  }
  return {};
}

// Resolves code addresses of this process through libdw and caches the answers for good.
// Lock order: cache_mu_ is never held while taking dwfl_mu_.
class Symbolizer {
 public:
  static Symbolizer& Get() {
    static auto* instance = new Symbolizer;  // never destroyed: late threads may still log
    return *instance;
  }

  const Resolved& Resolve(uintptr_t pc) {
    {
      std::shared_lock lock(cache_mu_);
      auto it = cache_.find(pc);
      if (it != cache_.end()) return *it->second;
    }
    auto resolved = std::make_unique<Resolved>(Lookup(pc));
    std::unique_lock lock(cache_mu_);
    auto [it, inserted] = cache_.try_emplace(pc, std::move(resolved));
    return *it->second;
  }

 private:
  Resolved Lookup(uintptr_t pc) {
    std::lock_guard lock(dwfl_mu_);
    // A recorded address is a return address: the call itself is the byte before it.
    Dwarf_Addr addr = pc > 0 ? pc - 1 : 0;
    Dwfl_Module* mod = Module(addr);
    if (mod == nullptr) return Resolved{OwnedFrame{}};

    GElf_Off offset = 0;
    GElf_Sym sym;
    const char* symbol = dwfl_module_addrinfo(mod, addr, &offset, &sym, nullptr, nullptr, nullptr);
    std::string outer_name = Demangle(symbol);

    std::string file;
    int line = 0;
    if (Dwfl_Line* l = dwfl_module_getsrc(mod, addr)) {
      int col = 0;
      if (const char* f = dwfl_lineinfo(l, nullptr, &line, &col, nullptr, nullptr)) file = f;
    }

    Resolved out;
    Dwarf_Addr bias = 0;
    Dwarf_Die* cudie = dwfl_module_addrdie(mod, addr, &bias);
    Dwarf_Die* scopes = nullptr;
    int n = cudie != nullptr ? dwarf_getscopes(cudie, addr - bias, &scopes) : 0;
    Dwarf_Files* files = nullptr;
    size_t nfiles = 0;
    Dwarf_Die* subprogram = nullptr;
    for (int i = 0; i < n && subprogram == nullptr; ++i) {
      int tag = dwarf_tag(&scopes[i]);
      if (tag == DW_TAG_inlined_subroutine) {
        out.push_back(OwnedFrame{DieName(&scopes[i]), file, line});
        // The caller's position is the call site recorded on the inlined entry.
        Dwarf_Attribute attr;
        Dwarf_Word call_file = 0, call_line = 0;
        if (dwarf_attr(&scopes[i], DW_AT_call_file, &attr) != nullptr)
          dwarf_formudata(&attr, &call_file);
        if (dwarf_attr(&scopes[i], DW_AT_call_line, &attr) != nullptr)
          dwarf_formudata(&attr, &call_line);
        if (files == nullptr) dwarf_getsrcfiles(cudie, &files, &nfiles);
        file.clear();
        if (files != nullptr && call_file < nfiles) {
          if (const char* f = dwarf_filesrc(files, call_file, nullptr, nullptr)) file = f;
        }
        line = static_cast<int>(call_line);
      } else if (tag == DW_TAG_subprogram) {
        subprogram = &scopes[i];
      }
    }
    if (outer_name.empty() && subprogram != nullptr) outer_name = DieName(subprogram);
    std::free(scopes);
    out.push_back(OwnedFrame{std::move(outer_name), std::move(file), line});
    return out;
  }

  // The module holding addr; the module list is read again once when a library loaded after
  // the last read is met.
  Dwfl_Module* Module(Dwarf_Addr addr) {
    if (dwfl_ == nullptr) Report();
    Dwfl_Module* mod = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, addr) : nullptr;
    if (mod == nullptr && dwfl_ != nullptr) {
      Report();
      mod = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, addr) : nullptr;
    }
    return mod;
  }

  void Report() {
    static const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_linux_proc_find_elf,
        .find_debuginfo = dwfl_standard_find_debuginfo,
        .section_address = nullptr,
        .debuginfo_path = nullptr,
    };
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
    dwfl_ = dwfl_begin(&callbacks);
    if (dwfl_ == nullptr) return;
    dwfl_report_begin(dwfl_);
    int rc = dwfl_linux_proc_report(dwfl_, getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
    if (rc != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }

  std::shared_mutex cache_mu_;
  std::unordered_map<uintptr_t, std::unique_ptr<const Resolved>> cache_;
  std::mutex dwfl_mu_;  // a Dwfl session is not safe for concurrent use
  Dwfl* dwfl_ = nullptr;
};

// Captures at most `want` addresses into buf, doubling buf while the capture fills it and fewer
// than `want` were taken. Returns the number of addresses recorded.
size_t Capture(std::vector<void*>& buf, size_t want) {
  for (;;) {
    size_t size = std::min<size_t>({buf.size(), want, size_t{std::numeric_limits<int>::max()}});
    size_t n = static_cast<size_t>(backtrace(buf.data(), static_cast<int>(size)));
    if (n < size || n >= want || size < buf.size()) return n;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

class Pool {
 public:
  static Pool& Get() {
    static auto* instance = new Pool;  // never destroyed
    return *instance;
  }
  Stack* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Stack* s = free_.back();
        free_.pop_back();
        return s;
      }
    }
    return new Stack;
  }
  void Put(Stack* s) {
    std::lock_guard lock(mu_);
    free_.push_back(s);
  }

 private:
  std::mutex mu_;
  std::vector<Stack*> free_;
};

void internal::StackFree::operator()(Stack* s) const {
  s->Clear();
  Pool::Get().Put(s);
}

void Stack::Clear() {
  begin_ = end_ = first_inner_ = limit_ = 0;
  iter_frames_.clear();
  iter_pos_ = 0;
  iter_ready_ = false;
}

[[gnu::noinline]] StackPtr Callers(int skip, Depth depth) {
  StackPtr s(Pool::Get().Take());
  if (depth != Depth::First && depth != Depth::Full) return s;
  size_t skip_levels = skip > 0 ? static_cast<size_t>(skip) : 0;
  // The capture starts inside the capturing machinery (the capture call, maybe an interceptor
  // around it); the caller's level starts at our own return address. Every address stands for
  // at least one level, so the wanted level lies within skip + 1 addresses past that, and at
  // most two come before it.
  void* const caller = __builtin_extract_return_addr(__builtin_return_address(0));
  size_t want =
      skip_levels > std::numeric_limits<size_t>::max() - 4 ? skip_levels : skip_levels + 4;

  // Depth First keeps one address, but the walk out to it needs room of its own.
  thread_local std::vector<void*> scratch(64);
  std::vector<void*>* buf = depth == Depth::First ? &scratch : &s->storage_;
  size_t n = Capture(*buf, depth == Depth::Full ? std::numeric_limits<size_t>::max() : want);

  size_t i = 0;
  while (i < n && (*buf)[i] != caller) ++i;
  if (i == n) i = std::min<size_t>(1, n);

  auto& sym = Symbolizer::Get();
  size_t remaining = skip_levels;
  for (; i < n; ++i) {
    size_t levels = sym.Resolve(reinterpret_cast<uintptr_t>((*buf)[i])).size();
    if (remaining < levels) break;
    remaining -= levels;
  }
  if (i >= n) return s;  // skipped past the outermost frame: nothing recorded

  if (depth == Depth::First) {
    s->storage_[0] = scratch[i];
    s->begin_ = 0;
    s->end_ = 1;
    s->limit_ = 1;
  } else {
    s->begin_ = i;
    s->end_ = n;
    s->limit_ = std::numeric_limits<size_t>::max();
  }
  s->first_inner_ = remaining;
  return s;
}

std::vector<Frame> Stack::AllFrames() const {
  std::vector<Frame> out;
  auto& sym = Symbolizer::Get();
  for (size_t k = begin_; k < end_ && out.size() < limit_; ++k) {
    auto pc = reinterpret_cast<uintptr_t>(storage_[k]);
    const Resolved& r = sym.Resolve(pc);
    for (size_t j = (k == begin_ ? first_inner_ : 0); j < r.size() && out.size() < limit_; ++j) {
      out.push_back(Frame{r[j].function, r[j].file, r[j].line, pc});
    }
  }
  return out;
}

std::vector<Frame> Stack::Frames() const {
  std::vector<Frame> all = AllFrames();
  if (all.empty()) return {Frame{}};
  // The outermost frame has nothing after it and is left out, unless it is the only one.
  if (all.size() > 1) all.pop_back();
  return all;
}

std::pair<Frame, bool> Stack::Next() {
  if (!iter_ready_) {
    iter_frames_ = AllFrames();
    iter_ready_ = true;
  }
  if (iter_pos_ >= iter_frames_.size()) return {Frame{}, false};
  const Frame& f = iter_frames_[iter_pos_++];
  return {f, iter_pos_ < iter_frames_.size()};
}

std::string Stack::String() const {
  std::string out;
  Format(out, 'v', false);
  return out;
}

void Stack::Format(std::string& out, char verb, bool) const {
  if (verb != 's' && verb != 'v') return;
  int i = 0;
  char num[32];
  for (const Frame& f : Frames()) {
    std::snprintf(num, sizeof num, "%d", ++i);
    out += num;
    out += "). ";
    out += f.Function;
    out += "\n\t";
    out += f.File;
    out += ':';
    std::snprintf(num, sizeof num, "%d", f.Line);
    out += num;
    out += '\n';
  }
}

}  // namespace tarn::stack
