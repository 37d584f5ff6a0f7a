// Stand-alone driver for fuzz targets built without libFuzzer (g++ has none). It takes the same
// entry point and a subset of libFuzzer's flags, so one target source serves both builds:
//
//   target [-runs=N] [-max_total_time=S] [-seed=N] [-max_len=N] [-dict=FILE]
//          [-artifact_prefix=P] [FILE|DIR ...]
//
// Files and directories are replayed first. With a directory among the arguments (or -runs /
// -max_total_time) the driver then mutates the inputs it has: blind mutation, no coverage
// feedback, which still finds what sanitizers and parser asserts catch on malformed text. Inputs
// that run are kept as further seeds up to a bound. On a crash the current input is written to
// <artifact_prefix>crash-<hash> before the process dies.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Runs a fuzz target over saved inputs and then over mutants of them, in one process. main loads
// all the files into a corpus and replays it, then has Mutator derive new inputs from pairs of
// corpus entries, some of which join the corpus. SetCurrent must come before each call to the
// target: it stores the input's address, size and ready-made artifact path in globals, which
// WriteArtifact reads when a signal or the sanitizer's death callback ends the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
// Weak, so the program links without a sanitizer runtime; the address is then null, and main tests
// it before the call.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

// The input being run, for the crash handlers (read there with async-signal-safe calls only).
const uint8_t* g_current = nullptr;
size_t g_current_size = 0;
// Formatted before the target runs, because a signal handler may not call snprintf.
char g_artifact_path[4096] = "crash";

void WriteArtifact() {
  // One crash can arrive twice, through the sanitizer callback and then through OnSignal on abort;
  // only the first arrival writes.
  static volatile sig_atomic_t written = 0;
  if (written || g_current == nullptr) return;
  written = 1;
  int fd = ::open(g_artifact_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  // write may take fewer bytes than asked for, so the loop resumes at off; an error ends it and
  // keeps what was already written.
  while (off < g_current_size) {
    ssize_t n = ::write(fd, g_current + off, g_current_size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  const char msg[] = "fuzz driver: crashing input written to ";
  (void)!::write(2, msg, sizeof(msg) - 1);
  (void)!::write(2, g_artifact_path, std::strlen(g_artifact_path));
  (void)!::write(2, "\n", 1);
}

// Putting back the default action and raising the signal again lets the process die of the
// original signal, so its parent sees the real cause.
void OnSignal(int sig) {
  WriteArtifact();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The product wraps modulo 2^64. Equal inputs get equal names, so a repeated crash on one input
// overwrites its artifact instead of adding another.
uint64_t Fnv(const Bytes& b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Keeps a pointer, not a copy: `in` must stay alive and unchanged until the target returns.
void SetCurrent(const Bytes& in, const std::string& prefix) {
  g_current = in.data();
  g_current_size = in.size();
  std::snprintf(g_artifact_path, sizeof(g_artifact_path), "%scrash-%016llx", prefix.c_str(),
                static_cast<unsigned long long>(Fnv(in)));
}

// Replaces what *out held. An empty file is a success with no bytes; only a failed open returns
// false.
bool ReadFile(const std::filesystem::path& p, Bytes* out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// libFuzzer's dictionary form: one `"token"` (optionally `name="token"`) a line, `\\`, `\"` and
// `\xNN` escapes, `#` comments.
std::vector<Bytes> ReadDict(const std::string& path) {
  std::vector<Bytes> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    // The token lies between the first and the last quote, so a name before it is skipped: in
    // name="ab" q is 5, e is 8 and the loop reads 6 and 7. A line with a single quote has e == q
    // and is dropped.
    size_t q = line.find('"');
    size_t e = line.rfind('"');
    if (line.empty() || line[0] == '#' || q == std::string::npos || e <= q) continue;
    Bytes tok;
    for (size_t i = q + 1; i < e; ++i) {
      if (line[i] == '\\' && i + 1 < e) {
        // Both hex digits must come before the closing quote. `\x41` gives the one byte 0x41,
        // while the short `\x4` falls to the branch below and gives the two characters x and 4.
        if (line[i + 1] == 'x' && i + 3 < e) {
          tok.push_back(
              static_cast<uint8_t>(std::strtoul(line.substr(i + 2, 2).c_str(), nullptr, 16)));
          i += 3;
        } else {
          // Drops the backslash and keeps the next character as it is, so `\n` gives the letter n,
          // not a newline.
          tok.push_back(static_cast<uint8_t>(line[++i]));
        }
      } else {
        tok.push_back(static_cast<uint8_t>(line[i]));
      }
    }
    if (!tok.empty()) out.push_back(std::move(tok));
  }
  return out;
}

// Tokens that matter to most text formats, used beside a target's own dictionary.
const char* const kTokens[] = {"{",
                               "}",
                               "[",
                               "]",
                               "\"",
                               "'",
                               ":",
                               ",",
                               "\\",
                               "\\u",
                               "\\ud800",
                               "null",
                               "true",
                               "false",
                               "-",
                               "0",
                               "-0",
                               "1e999",
                               "-1e-999",
                               "18446744073709551616",
                               "-9223372036854775809",
                               "0x",
                               "nan",
                               "inf",
                               "\n",
                               "\r",
                               "\r\n",
                               "\t",
                               " ",
                               "#",
                               "=",
                               "<",
                               ">",
                               "</",
                               "/>",
                               "&",
                               "&amp;",
                               "<![CDATA[",
                               "]]>",
                               "<?xml",
                               "!!binary",
                               "!!str",
                               "!!int",
                               "---",
                               "...",
                               "- ",
                               "? ",
                               "*a",
                               "&a",
                               "|",
                               ">-",
                               "'''",
                               "\"\"\"",
                               "[[",
                               "]]",
                               "1979-05-27T07:32:00Z",
                               "\xc3\xa9",
                               "\xff",
                               "\xed\xa0\x80",
                               "\x00"};

// All random choices, including main's corpus picks, draw from rng_ through Below, so the order of
// calls is part of what a seed reproduces. dict_ is never empty, since the constructor appends
// kTokens to the target's tokens.
class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len, std::vector<Bytes> dict)
      : rng_(seed), max_len_(max_len), dict_(std::move(dict)) {
    for (const char* t : kTokens) {
      std::string_view s(t);
      // The "\x00" entry ends at its first byte when read as a C string, so it shows up empty here
      // and is turned back into a single NUL byte.
      if (s.empty()) s = std::string_view("\0", 1);
      dict_.emplace_back(s.begin(), s.end());
    }
  }

  // A few stacked mutations of `in`, `other` serving splices.
  Bytes Mutate(Bytes in, const Bytes& other) {
    // One to four steps, each working on the result of the one before.
    int n = 1 + static_cast<int>(Below(4));
    for (int i = 0; i < n; ++i) Once(in, other);
    // Most steps insert without regard to max_len_, so the limit is enforced once at the end.
    if (in.size() > max_len_) in.resize(max_len_);
    return in;
  }

  // Uniform over 0 to n - 1. For n == 0 the upper bound would wrap around, so it returns 0, which
  // is no valid index into an empty container.
  size_t Below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

 private:
  void Once(Bytes& b, const Bytes& other) {
    static const uint8_t kBytes[] = {0,    1,    0x7f, 0x80, 0xff, 0xc0,
                                     0xe0, 0xf0, '\n', '"',  '\\', ':'};
    // An empty input can only grow, so it draws from the two insert cases; the others need at
    // least one byte to work on.
    switch (Below(b.empty() ? 2 : 9)) {
      case 0: {  // insert a token
        const Bytes& t = dict_[Below(dict_.size())];
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(Below(b.size() + 1)), t.begin(), t.end());
        break;
      }
      case 1:  // insert a byte
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(Below(b.size() + 1)),
                 Below(2) ? kBytes[Below(sizeof(kBytes))] : static_cast<uint8_t>(Below(256)));
        break;
      case 2:  // flip a bit
        b[Below(b.size())] ^= static_cast<uint8_t>(1u << Below(8));
        break;
      case 3:  // set a byte
        b[Below(b.size())] =
            Below(2) ? kBytes[Below(sizeof(kBytes))] : static_cast<uint8_t>(Below(256));
        break;
      case 4: {  // erase a range
        size_t at = Below(b.size());
        // Stays inside the buffer: with 10 bytes and at = 8, min(2, 16) is 2, so len is 1 or 2.
        size_t len = 1 + Below(std::min<size_t>(b.size() - at, 16));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + len));
        break;
      }
      case 5: {  // duplicate a range (deep nesting, long runs)
        size_t at = Below(b.size());
        size_t len = 1 + Below(std::min<size_t>(b.size() - at, 32));
        // Copied out first, because vector::insert must not be given a range of the vector it is
        // growing.
        Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at),
                    b.begin() + static_cast<std::ptrdiff_t>(at + len));
        // One time in eight up to 64 copies are allowed, otherwise up to 4.
        size_t times = 1 + Below(Below(8) == 0 ? 64 : 4);
        for (size_t i = 0; i < times && b.size() + piece.size() <= max_len_; ++i) {
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        }
        break;
      }
      case 6: {  // splice from another input
        if (other.empty()) break;
        size_t from = Below(other.size());
        size_t len = 1 + Below(std::min<size_t>(other.size() - from, 64));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(Below(b.size() + 1)),
                 other.begin() + static_cast<std::ptrdiff_t>(from),
                 other.begin() + static_cast<std::ptrdiff_t>(from + len));
        break;
      }
      case 7: {  // change a digit run to an edge number
        static const char* kNums[] = {"0",          "-1",         "255",
                                      "256",        "65536",      "2147483647",
                                      "2147483648", "4294967296", "9223372036854775807",
                                      "1e308",      "1e-400"};
        // Only digits from `at` onwards are replaced. In id=1234 with at = 4, 234 goes and 255
        // gives id=1255; if `at` is not on a digit, nothing is erased and the number is just
        // inserted.
        size_t at = Below(b.size());
        size_t end = at;
        while (end < b.size() && b[end] >= '0' && b[end] <= '9') ++end;
        std::string_view num = kNums[Below(std::size(kNums))];
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(end));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), num.begin(), num.end());
        break;
      }
      default: {  // truncate
        b.resize(Below(b.size() + 1));
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
  std::vector<Bytes> dict_;
};

bool Flag(std::string_view arg, std::string_view name, std::string* value) {
  // Room for the dash, the name and "=" is checked first, which keeps the index below in range.
  // -runs=10 yields "10"; a bare -runs does not match, and *value is left alone.
  if (arg.size() < name.size() + 2 || arg[0] != '-' || arg.substr(1, name.size()) != name ||
      arg[name.size() + 1] != '=') {
    return false;
  }
  *value = std::string(arg.substr(name.size() + 2));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before parsing and gets the addresses of argc and argv, so a target can take out its own
  // arguments.
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  // Negative means no limit on mutants; likewise a max_time of 0 means no time limit.
  long long runs = -1;
  double max_time = 0;
  uint64_t seed = 0;
  size_t max_len = 4096;
  std::string prefix;
  std::vector<Bytes> dict;
  std::vector<std::string> paths;
  bool has_dir = false;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    std::string_view a = argv[i];
    if (Flag(a, "runs", &v)) {
      runs = std::atoll(v.c_str());
    } else if (Flag(a, "max_total_time", &v)) {
      max_time = std::atof(v.c_str());
    } else if (Flag(a, "seed", &v)) {
      seed = std::strtoull(v.c_str(), nullptr, 10);
    } else if (Flag(a, "max_len", &v)) {
      max_len = std::strtoull(v.c_str(), nullptr, 10);
    } else if (Flag(a, "dict", &v)) {
      dict = ReadDict(v);
    } else if (Flag(a, "artifact_prefix", &v)) {
      // Prepended as plain text, so a directory needs its trailing slash: out/ gives
      // out/crash-..., out gives outcrash-...
      prefix = v;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "fuzz driver: flag %s ignored\n", argv[i]);
    } else {
      paths.emplace_back(a);
      has_dir = has_dir || std::filesystem::is_directory(a);
    }
  }
  // 0 asks for a seed from the clock. The INITED line prints the one used, so it can be passed
  // back with -seed.
  if (seed == 0)
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());

  // Installed before the replay, so a crash on a saved input is recorded too.
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(WriteArtifact);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, OnSignal);

  std::vector<Bytes> corpus;
  for (const auto& p : paths) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      // Directory iteration has no fixed order; sorting keeps corpus indexes, and so the picks
      // made from a seed, repeatable.
      std::sort(files.begin(), files.end());
    } else {
      files.emplace_back(p);
    }
    for (const auto& f : files) {
      Bytes b;
      if (!ReadFile(f, &b)) {
        // A missing or unreadable path stops the driver before any input has run.
        std::fprintf(stderr, "fuzz driver: cannot read %s\n", f.c_str());
        return 1;
      }
      corpus.push_back(std::move(b));
    }
  }

  auto start = std::chrono::steady_clock::now();
  long long execs = 0;
  for (const auto& in : corpus) {
    SetCurrent(in, prefix);
    LLVMFuzzerTestOneInput(in.data(), in.size());
    ++execs;
  }
  std::fprintf(stderr, "#%lld INITED corpus: %zu seed: %llu\n", execs, corpus.size(),
               static_cast<unsigned long long>(seed));

  // Plain files with no limits given are only replayed, which suits reproducing a crash. With no
  // paths at all, fuzzing starts from the empty input below.
  bool fuzz = has_dir || runs >= 0 || max_time > 0 || paths.empty();
  if (fuzz) {
    if (corpus.empty()) corpus.emplace_back();
    const size_t kMaxCorpus = 4096;
    Mutator m(seed, max_len, std::move(dict));
    long long next_report = 1024;
    // i counts mutants only, so -runs=0 replays the corpus and stops.
    for (long long i = 0; runs < 0 || i < runs; ++i) {
      // The clock is read on every 256th mutant, so a run can overshoot a little. The time spent
      // on the replay counts as well.
      if ((i & 255) == 0 && max_time > 0) {
        std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        if (spent.count() >= max_time) break;
      }
      const Bytes& base = corpus[m.Below(corpus.size())];
      Bytes in = m.Mutate(base, corpus[m.Below(corpus.size())]);
      SetCurrent(in, prefix);
      LLVMFuzzerTestOneInput(in.data(), in.size());
      ++execs;
      // Keep some mutants as seeds so mutations stack up over a long run.
      if (m.Below(16) == 0) {
        if (corpus.size() < kMaxCorpus) {
          corpus.push_back(std::move(in));
        } else {
          // Once the corpus is full, a kept mutant replaces a random entry, possibly one of the
          // loaded inputs.
          corpus[m.Below(corpus.size())] = std::move(in);
        }
      }
      if (execs >= next_report) {
        std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        std::fprintf(stderr, "#%lld pulse corpus: %zu exec/s: %.0f\n", execs, corpus.size(),
                     static_cast<double>(execs) / std::max(spent.count(), 1e-9));
        // Reports thin out as 1024, 2048, 4096 and so on. After a replay of 5000 inputs, the first
        // three mutants each print one until the threshold passes execs.
        next_report *= 2;
      }
    }
  }
  // The last input's buffer may already be freed, so a crash during exit must not try to write it.
  g_current = nullptr;
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "Done %lld runs in %.0f second(s)\n", execs, spent.count());
  return 0;
}
