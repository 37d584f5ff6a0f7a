/*
 * Tests the line formats together with the helpers they lean on: levels, records, pooled buffers,
 * time layouts, per-thread leases and the conversion of values to text. Most cases compare whole
 * output strings, so a changed blank, bracket or line feed fails. The formatter tests build their
 * input with Record and read the result through Line; the time tests build theirs with At. The
 * lease and layout tests also start threads, and join them before looking at what they wrote.
 */
#include "tarn/log/internal/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <thread>

#include "tarn/log/internal/entity.h"
#include "tarn/log/internal/layout.h"
#include "tarn/log/internal/string.h"
#include "tarn/log/internal/thread_local.h"

namespace tarn::log::internal {
namespace {

// The last four rows all map to priority 0: "none" itself, a known name in the wrong case, the
// empty text and an unknown word.
TEST(LevelTest, NamesMapToPriorityLabelAndColour) {
  struct Case {
    const char* name;
    int priority;
    const char* label;
    const char* color;
  } cases[] = {
      {"debug", 1, "DEBU", "\x1b[37m"}, {"info", 2, "INFO", "\x1b[36m"},
      {"warn", 3, "WARN", "\x1b[33m"},  {"error", 4, "ERRO", "\x1b[31m"},
      {"fatal", 5, "FATA", "\x1b[31m"}, {"panic", 6, "PANI", "\x1b[31m"},
      {"none", 0, "NONE", "\x1b[36m"},  {"INFO", 0, "NONE", "\x1b[36m"},
      {"", 0, "NONE", "\x1b[36m"},      {"trace", 0, "NONE", "\x1b[36m"},
  };
  for (const Case& c : cases) {
    Level l(c.name);
    EXPECT_EQ(l.Priority(), c.priority) << c.name;
    EXPECT_EQ(l.Label(), c.label) << c.name;
    EXPECT_EQ(l.Color(), c.color) << c.name;
  }
}

// Each field checked below first gets a value other than its default, so one that Reset skipped
// would show.
TEST(EntityTest, ResetClearsEverything) {
  Entity e;
  e.Time = "t";
  e.Level = kErrorLevel;
  e.Message = "m";
  e.Caller = "c:1";
  e.TaskID = 9;
  e.Frames.push_back({"f", "p", 1});
  e.Reset();
  EXPECT_EQ(e.Time, "");
  EXPECT_EQ(e.Level.name(), "none");
  EXPECT_EQ(e.Message, "");
  EXPECT_EQ(e.Caller, "");
  EXPECT_EQ(e.TaskID, 0u);
  EXPECT_TRUE(e.Frames.empty());
}

// Time is set as ready text because the formatters copy it and never render Now themselves.
Entity Record(const char* level, std::string msg = "hello") {
  Entity e;
  e.Time = "2024/03/09 14:05:07.004211";
  e.Level = Level(level);
  e.Message = std::move(msg);
  e.Caller = "main.cc:42";
  e.TaskID = 7;
  return e;
}

// Copies the bytes out at once: the temporary BufferPtr gives its buffer back at the end of the
// full expression, and a view into it would not outlive that.
std::string Line(Formatter& f, const Entity& e) { return std::string(f.Format(e)->Bytes()); }

// The two expected lines of a row differ only in the colour codes around the label. The "INFO" row
// shows that an unknown level is still written, as NONE.
TEST(TextFormatterTest, EveryLevelOnFileAndConsole) {
  struct Case {
    const char* level;
    const char* file;
    const char* console;
  } cases[] = {
      {"debug", "DEBU[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n",
       "\x1b[37mDEBU\x1b[0m[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n"},
      {"info", "INFO[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n",
       "\x1b[36mINFO\x1b[0m[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n"},
      {"warn", "WARN[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n",
       "\x1b[33mWARN\x1b[0m[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n"},
      {"error", "ERRO[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n",
       "\x1b[31mERRO\x1b[0m[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n"},
      {"fatal", "FATA[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n",
       "\x1b[31mFATA\x1b[0m[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n"},
      {"panic", "PANI[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n",
       "\x1b[31mPANI\x1b[0m[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n"},
      {"INFO", "NONE[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n",
       "\x1b[36mNONE\x1b[0m[2024/03/09 14:05:07.004211] main.cc:42 go:7 hello\n"},
  };
  TextFormatter file(false), console(true);
  for (const Case& c : cases) {
    EXPECT_EQ(Line(file, Record(c.level)), c.file);
    EXPECT_EQ(Line(console, Record(c.level)), c.console);
  }
}

TEST(TextFormatterTest, OptionalPiecesAndStack) {
  TextFormatter f(false);
  // With no message the line must end right after the task ID, without a trailing blank.
  Entity e = Record("info", "");
  EXPECT_EQ(Line(f, e), "INFO[2024/03/09 14:05:07.004211] main.cc:42 go:7\n");
  e.Caller.clear();
  EXPECT_EQ(Line(f, e), "INFO[2024/03/09 14:05:07.004211] go:7\n");

  Entity s = Record("error", "boom");
  // The longest ID there is, 20 digits, which the formatter's local array has to hold.
  s.TaskID = UINT64_MAX;
  s.Frames = {{"app::Run()", "/src/app/run.cc", 12}, {"main", "/src/app/main.cc", 3}};
  EXPECT_EQ(Line(f, s),
            "ERRO[2024/03/09 14:05:07.004211] main.cc:42 go:18446744073709551615 boom\n"
            "Stack:\n1.app::Run()\n\t/src/app/run.cc:12\n2.main\n\t/src/app/main.cc:3\n");
}

TEST(JsonFormatterTest, EveryLevelOnFileAndConsole) {
  // "other" stands for the names outside the table and comes out as NONE.
  const char* levels[] = {"debug", "info", "warn", "error", "fatal", "panic", "other"};
  JsonFormatter file(false), console(true);
  for (const char* level : levels) {
    Level l(level);
    std::string label(l.Label());
    EXPECT_EQ(
        Line(file, Record(level)),
        R"({"level":")" + label +
            R"(","time":"2024/03/09 14:05:07.004211","file":"main.cc:42","go":"7","msg":"hello"})"
            "\n");
    EXPECT_EQ(
        Line(console, Record(level)),
        R"({"level":")" + std::string(l.Color()) + label + "\x1b[0m" +
            R"(","time":"2024/03/09 14:05:07.004211","file":"main.cc:42","go":"7","msg":"hello"})"
            "\n");
  }
}

// An empty caller, message or stack drops its key altogether instead of writing an empty value.
TEST(JsonFormatterTest, MinimalRecordAndStackArray) {
  JsonFormatter f(false);
  Entity e = Record("warn", "");
  e.Caller.clear();
  EXPECT_EQ(Line(f, e), R"({"level":"WARN","time":"2024/03/09 14:05:07.004211","go":"7"})"
                        "\n");
  e.Frames = {{"a::F()", "/s/a.cc", 1}, {"main", "/s/m.cc", 2}};
  // The j in the raw string delimiter is needed because the text itself contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(Line(f, e),
            R"({"level":"WARN","time":"2024/03/09 14:05:07.004211","go":"7","stack":[)"
            R"j({"func":"a::F()","file":"/s/a.cc:1"},{"func":"main","file":"/s/m.cc:2"}]})j"
            "\n");
}

TEST(JsonFormatterTest, EscapesQuotesBackslashesAndControls) {
  JsonFormatter f(false);
  Entity e = Record("info", "say \"hi\"\\ \n\t\r\x01 é");
  e.Caller = "we\"ird.cc:1";
  e.Frames = {{"op\"()", "C:\\x.cc", 5}};
  EXPECT_EQ(Line(f, e),
            R"({"level":"INFO","time":"2024/03/09 14:05:07.004211","file":"we\"ird.cc:1",)"
            R"("go":"7","msg":"say \"hi\"\\ \n\t\r\u0001 é",)"
            R"j("stack":[{"func":"op\"()","file":"C:\\x.cc:5"}]})j"
            "\n");
}

TEST(FormatterTest, FormatNameChoosesFormatter) {
  Entity e = Record("info");
  EXPECT_EQ(NewFormatter("json", false)->Format(e)->Bytes().front(), '{');
  // 'I' is the start of the INFO label, so this line is text: the format name is matched by exact
  // case.
  EXPECT_EQ(NewFormatter("JSON", false)->Format(e)->Bytes().front(), 'I');
  EXPECT_EQ(NewFormatter("text", false)->Format(e)->Bytes().front(), 'I');
}

TEST(BufferTest, ReleasedBuffersAreReusedEmpty) {
  TextFormatter f(false);
  const Buffer* first;
  {
    // 5000 characters push the buffer well past its initial 1024 bytes; the capacity check further
    // down then shows that the grown storage was kept.
    BufferPtr b = f.Format(Record("info", std::string(5000, 'x')));
    // Only the address is kept, for comparison; the buffer goes back to the pool when the block
    // ends.
    first = b.get();
  }
  BufferPtr again = f.Format(Record("info", "y"));
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->Bytes(), "INFO[2024/03/09 14:05:07.004211] main.cc:42 go:7 y\n");
  EXPECT_GE(again->data().capacity(), 5000u);

  // This buffer lives on the stack and belongs to no pool, so it must not be released: that would
  // delete it.
  Buffer b;
  b.WriteRune(U'é');
  // U+1F600 takes the four-byte branch, while the letter before it takes the two-byte one.
  b.WriteRune(U'😀');
  b.WriteByte('!');
  EXPECT_EQ(b.Bytes(), "é😀!");
}

// The offset is in seconds east of UTC; the zone is just the name to show and is not checked
// against it.
TimePoint At(int64_t unix, int32_t nsec, int32_t offset, std::string zone) {
  TimePoint t = TimePoint::FromUnix(unix, nsec);
  t.offset = offset;
  t.zone = std::move(zone);
  return t;
}

TEST(TimeLayoutTest, RendersReferenceLayouts) {
  // 2024-03-09 14:05:07.004211 at +08:00 (06:05:07 UTC).
  TimePoint t = At(1709964307, 4211000, 8 * 3600, "CST");
  // With nines, trailing zeros are cut after the digits are limited: 4211000 ns gives ".004" for
  // three nines and ".004211" for nine. The year day is 31 + 29 + 9 = 69, shown as "069".
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"2006/01/02 15:04:05.000000", "2024/03/09 14:05:07.004211"},
      {"2006-01-02T15:04:05.999Z07:00", "2024-03-09T14:05:07.004+08:00"},
      {"Mon Jan _2 3:4:5 PM MST -0700", "Sat Mar  9 2:5:7 PM CST +0800"},
      {"Monday, January 2 06 002 .999999999", "Saturday, March 9 24 069 .004211"},
      {"15h", "14h"},
  };
  for (const Case& c : cases) EXPECT_EQ(TimeLayout(c.layout).Render(t), c.want) << c.layout;
  // A zero offset turns "Z07:00" into a bare "Z".
  EXPECT_EQ(TimeLayout("2006-01-02 15:04:05Z07:00").Render(At(0, 0, 0, "UTC")),
            "1970-01-01 00:00:00Z");
  // The last nanosecond before 1970: days must round down, not toward zero, and the fraction is
  // cut off rather than rounded up into the next second.
  EXPECT_EQ(TimeLayout().Render(At(-1, 999999999, 0, "")), "1969/12/31 23:59:59.999999");
}

// The per-thread text of a second must never show another second, zone or layout.
TEST(TimeLayoutTest, CachedTextFollowsSecondZoneAndLayout) {
  // Fractions sit at the end, in the middle, at the very start and nowhere, so each way of
  // splicing them into the kept text is met.
  const TimeLayout layouts[] = {
      TimeLayout(),
      TimeLayout("2006-01-02T15:04:05.999Z07:00 MST"),
      TimeLayout(".000 15:04:05,999999999 .9"),
      TimeLayout("15:04"),
  };
  // Neighbouring entries mostly differ in one part of what the kept text depends on, so a part
  // left out of the comparison would give a stale line.
  const TimePoint times[] = {
      At(1709964307, 4211000, 8 * 3600, "CST"),
      At(1709964307, 4211000, 8 * 3600, "CST"),  // the cached second again
      At(1709964307, 999999999, 8 * 3600, "CST"),
      At(1709964307, 0, 0, "UTC"),       // the same second in another zone
      At(1709964307, 0, 0, "GMT"),       // only the name differs
      At(1709964308, 1, 0, ""),          // the next second
      At(1709964306, 500000000, 0, ""),  // an earlier one
      At(-1, 999999999, 0, ""),
  };
  auto check = [](const TimeLayout& l, const TimePoint& t) {
    // The "x" shows that AppendCached adds to the text already there; Render gives the expected
    // value.
    std::string got = "x";
    l.AppendCached(got, t);
    EXPECT_EQ(got, "x" + l.Render(t)) << t.Unix() << "." << t.nsec << " " << t.zone;
  };
  // One layout through the times: its kept text is reused or replaced.
  for (const TimeLayout& l : layouts) {
    for (const TimePoint& t : times) check(l, t);
  }
  // Layouts alternating on one thread: each replaces the text the one before kept.
  for (const TimePoint& t : times) {
    for (const TimeLayout& l : layouts) check(l, t);
  }
  // A copy of a layout shares its text; another thread keeps its own.
  const TimeLayout copy = layouts[1];
  std::string here, there;
  copy.AppendCached(here, times[0]);
  // The join comes before there is read. Its time has no nanoseconds, so the ".999" disappears
  // along with its point.
  std::thread([&] { layouts[1].AppendCached(there, times[3]); }).join();
  EXPECT_EQ(here, "2024-03-09T14:05:07.004+08:00 CST");
  EXPECT_EQ(there, "2024-03-09T06:05:07Z UTC");
}

// Follows one thread's object through a lease, a nested lease and a later lease, then looks at a
// new thread and at a thread that is exiting.
TEST(ThreadLeaseTest, NestedAndLateLeasesGetObjectsOfTheirOwn) {
  struct Tag {};
  using Lease = ThreadLease<std::string, Tag>;
  const std::string* first;
  {
    Lease a;
    // The address tells whether a later lease hands out the same object.
    first = &*a;
    *a = "kept";
    EXPECT_TRUE(a.Shared());
    Lease nested;  // while a is out: a fresh object, a's text untouched
    EXPECT_FALSE(nested.Shared());
    EXPECT_NE(&*nested, first);
    EXPECT_EQ(*nested, "");
    *nested = "other";
    EXPECT_EQ(*a, "kept");
  }
  {
    Lease again;  // the thread's object comes back as it was left
    EXPECT_EQ(&*again, first);
    EXPECT_EQ(*again, "kept");
  }
  std::string seen = "unset";
  std::thread([&] { seen = *Lease(); }).join();
  EXPECT_EQ(seen, "");  // each thread has its own

  // A lease taken while the thread's objects are being destroyed at its exit.
  struct AtExit {
    // Pointers into the test's own frame, because the results are read after the thread has gone.
    bool* shared;
    std::string* text;
    ~AtExit() {
      Lease late;
      *late = "late";
      *shared = late.Shared();
      *text = *late;
    }
  };
  // Starts as true, so the false expected below also proves that the destructor ran.
  bool shared = true;
  std::string text;
  std::thread([&] {
    thread_local AtExit at_exit{&shared, &text};  // made first, so destroyed last
    (void)at_exit;
    // Makes the thread's object after at_exit. Thread-local objects are destroyed in reverse
    // order, so this one is already gone when ~AtExit asks for its lease.
    Lease warm;
    *warm = "warm";
  }).join();
  EXPECT_FALSE(shared);
  EXPECT_EQ(text, "late");
}

TEST(StringTest, ValuesAsText) {
  int value = 5;
  Error err = NewTextError("broken pipe");
  EXPECT_EQ(String("text"), "text");
  EXPECT_EQ(String(std::string("s")), "s");
  EXPECT_EQ(String(true), "true");
  EXPECT_EQ(String(int8_t{-8}), "-8");
  EXPECT_EQ(String(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(String(UINT64_MAX), "18446744073709551615");
  // Plain floating-point numbers are written without an exponent even when large, unlike the parts
  // of a complex number below.
  EXPECT_EQ(String(1e21), "1000000000000000000000");
  // The float gives its own shortest text; widened to double first it would show
  // 0.10000000149011612.
  EXPECT_EQ(String(0.1f), "0.1");
  EXPECT_EQ(String(1.5), "1.5");
  EXPECT_EQ(String(1e8), "100000000");
  EXPECT_EQ(String(std::complex<double>(1, 2)), "(1e+00+2e+00i)");
  EXPECT_EQ(String(std::complex<float>(1.5f, -2)), "(1.5e+00-2e+00i)");
  EXPECT_EQ(String(nullptr), "<nil>");
  EXPECT_EQ(String(err), "broken pipe");
  // An empty Error reads the same as nullptr.
  EXPECT_EQ(String(Error()), "<nil>");
  EXPECT_THAT(String(&value), ::testing::MatchesRegex("0x[0-9a-f]+"));
  char want[32];
  // The C library's own text for the same address is the reference, since the address changes from
  // run to run.
  std::snprintf(want, sizeof want, "%p", static_cast<void*>(&value));
  EXPECT_EQ(String(&value), want);
  EXPECT_EQ(String(At(1709964307, 4211000, 8 * 3600, "CST")),
            "2024-03-09 14:05:07.004211 +0800 CST");
}

TEST(StringTest, MessageJoinsWithBlanksAndDropsOneLineFeed) {
  // Needs at least one value, as an array cannot have zero elements.
  auto message = [](const auto&... vals) {
    const xfmt::Arg args[] = {xfmt::Arg(vals)...};
    std::string out;
    AppendMessage(out, args);
    return out;
  };
  EXPECT_EQ(message(1, "a", true), "1 a true");
  EXPECT_EQ(message("done\n\n"), "done\n");
  // Only a line feed at the very end is dropped; the one after "a" stays, and the joining blank
  // follows it.
  EXPECT_EQ(message("a\n", "b\n"), "a\n b");
  EXPECT_EQ(message(""), "");
  // A value not written in the code has its control characters escaped, the last one included.
  EXPECT_EQ(message("name:", std::string("a\nb\n")), "name: a\\nb\\n");
}

}  // namespace
}  // namespace tarn::log::internal
