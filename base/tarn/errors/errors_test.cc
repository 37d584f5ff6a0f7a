/*
 * Pins down the exact texts, identity rules and chain walking of the framework error and the fixed
 * errors. Most tests run a table of cases, with the case name in the trace so that a failure tells
 * which row broke. Two helpers supply what NewError cannot: probe::Fail makes an error with a
 * captured stack, and Wrapping is an error that has a cause without being a framework error.
 * Expected strings are compared in full, so changes to separators, numbering or the codes' own
 * texts show up here.
 */
#include "tarn/errors/errors.h"

#include <gtest/gtest.h>

#include <set>

#include "tarn/utils/xfmt/xfmt.h"

namespace probe {

// Each capture and the __LINE__ that records its line share one line.
// clang-format off

inline void Barrier() { asm volatile("" ::: "memory"); }

// Fails with a framework error that carries the stack captured here.
[[gnu::noipa]] tarn::Error Fail(tarn::stack::Depth depth, tarn::Error cause, int* line) {
  // With a skip count of 0 the first frame is this function itself, and the frame test below
  // expects it at exactly the line stored here.
  auto stack = tarn::stack::Callers(0, depth); *line = __LINE__;
  // The empty asm with a memory clobber emits no instruction, but keeps the compiler from moving
  // the write to *line past it.
  Barrier();
  return tarn::Error(std::make_shared<const tarn::errors::Error>(
      "failed", tarn::codes::NotFound, std::move(cause), std::move(stack)));
}

// clang-format on

}  // namespace probe

namespace tarn::errors {
namespace {

using codes::CodePtr;
using codes::NewCode;

// A wrapping error that is not a framework error: it unwraps but offers no Cause.
class Wrapping : public ErrorNode {
 public:
  Wrapping(std::string text, tarn::Error cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  // Includes the cause's text, so Wrap("w", NewError("deep")) reads "w: deep".
  std::string Text() const override { return text_ + ": " + cause_.Text(); }
  tarn::Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  tarn::Error cause_;
};

// Made by this file's own static initialisation, which may come before or after that of the
// library's objects unless they are made first.
const std::string kMadeAtStart =
    ErrIllegalOperation.Text() + "|" + codes::NotFound->String() + "|" + codes::OK->Message();

// The string was put together before main ran, so a match shows that the fixed error and both
// codes were already usable then.
TEST(FixedErrors, ReadyForOtherStaticInitialisers) {
  EXPECT_EQ(kMadeAtStart, "illegal operation|code error: code = 5 desc = not found|ok");
}

tarn::Error Wrap(std::string text, tarn::Error cause) {
  return tarn::Error(std::make_shared<const Wrapping>(std::move(text), std::move(cause)));
}

TEST(FixedErrors, TextsAndIdentity) {
  struct Case {
    const char* name;
    // Refers to the global handle itself; the name is there only for the failure trace.
    const tarn::Error& err;
    const char* text;
  };
  const Case cases[] = {
      {"ErrInvalidGID", ErrInvalidGID, "invalid gate id"},
      {"ErrInvalidNID", ErrInvalidNID, "invalid node id"},
      {"ErrInvalidMessage", ErrInvalidMessage, "invalid message"},
      {"ErrNotFoundSession", ErrNotFoundSession, "not found session"},
      {"ErrInvalidSessionKind", ErrInvalidSessionKind, "invalid session kind"},
      {"ErrReceiveTargetEmpty", ErrReceiveTargetEmpty, "the receive target is empty"},
      {"ErrInvalidArgument", ErrInvalidArgument, "invalid argument"},
      {"ErrNotFoundRoute", ErrNotFoundRoute, "not found route"},
      {"ErrNotFoundEvent", ErrNotFoundEvent, "not found event"},
      {"ErrNotFoundEndpoint", ErrNotFoundEndpoint, "not found endpoint"},
      {"ErrNotFoundUserLocation", ErrNotFoundUserLocation, "not found user's location"},
      {"ErrConnectionHanged", ErrConnectionHanged, "connection is hanged"},
      {"ErrConnectionClosed", ErrConnectionClosed, "connection is closed"},
      {"ErrSeqOverflow", ErrSeqOverflow, "seq overflow"},
      {"ErrRouteOverflow", ErrRouteOverflow, "route overflow"},
      {"ErrMessageTooLarge", ErrMessageTooLarge, "message too large"},
      {"ErrInvalidDecoder", ErrInvalidDecoder, "invalid decoder"},
      {"ErrInvalidScanner", ErrInvalidScanner, "invalid scanner"},
      {"ErrNoOperationPermission", ErrNoOperationPermission, "no operation permission"},
      {"ErrInvalidConfigContent", ErrInvalidConfigContent, "invalid config content"},
      {"ErrNotFoundConfigSource", ErrNotFoundConfigSource, "not found config source"},
      {"ErrInvalidFormat", ErrInvalidFormat, "invalid format"},
      {"ErrIllegalRequest", ErrIllegalRequest, "illegal request"},
      {"ErrIllegalOperation", ErrIllegalOperation, "illegal operation"},
      {"ErrNotFoundLocator", ErrNotFoundLocator, "not found locator"},
      {"ErrUnexpectedEOF", ErrUnexpectedEOF, "unexpected EOF"},
      {"ErrMissingTransporter", ErrMissingTransporter, "missing transporter"},
      {"ErrMissingDiscovery", ErrMissingDiscovery, "missing discovery"},
      {"ErrNotFoundServiceAddress", ErrNotFoundServiceAddress, "not found service address"},
      {"ErrUnknownError", ErrUnknownError, "unknown error"},
      {"ErrClientClosed", ErrClientClosed, "client is closed"},
      {"ErrServerClosed", ErrServerClosed, "server is closed"},
      {"ErrActorExists", ErrActorExists, "actor exists"},
      {"ErrMissingDispatchStrategy", ErrMissingDispatchStrategy, "missing dispatch strategy"},
      {"ErrUnregisterRoute", ErrUnregisterRoute, "unregistered route"},
      {"ErrNotBindActor", ErrNotBindActor, "not bind actor"},
      {"ErrNotFoundActor", ErrNotFoundActor, "not found actor"},
      {"ErrSyncerClosed", ErrSyncerClosed, "syncer is closed"},
      {"ErrInvalidPublicKey", ErrInvalidPublicKey, "invalid public key"},
      {"ErrInvalidPrivateKey", ErrInvalidPrivateKey, "invalid private key"},
      {"ErrNotFoundIPAddress", ErrNotFoundIPAddress, "not found ip address"},
      {"ErrInvalidServiceDesc", ErrInvalidServiceDesc, "invalid service desc"},
      {"ErrInvalidCertFile", ErrInvalidCertFile, "invalid cert file"},
  };
  // Change this number together with the table. It catches a row dropped by accident, but not a
  // fixed error that was never given a row.
  ASSERT_EQ(std::size(cases), 43u);
  std::set<const ErrorNode*> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(AsError(c.err), nullptr);  // plain errors, not framework errors
    // insert reports false for a node already seen, so two names sharing one error would fail
    // here.
    EXPECT_TRUE(seen.insert(c.err.node()).second);
    // Identity, never text: a fresh error with the same text is another error.
    EXPECT_FALSE(Is(New(c.text), c.err));
    // Puts two framework errors on top of the fixed one, so Is must unwrap twice to find it.
    EXPECT_TRUE(Is(NewError("ctx", NewError(c.err)), c.err));
  }
}

// Covers how NewError sorts its arguments by type and how Text then joins the parts.
TEST(NewError, LongForm) {
  // Same number as the OK code but another object. Since only the OK object is hidden, this one
  // must appear in the text.
  CodePtr zero_ok = NewCode(0, "ok");
  // Typed as const char*, so it is taken as a text and dropped by the null check; a bare nullptr
  // has a type of its own and matches no kind at all. Either way the earlier "t" must survive.
  const char* null_text = nullptr;
  struct Case {
    const char* name;
    tarn::Error err;
    const char* want;
  };
  const Case cases[] = {
      {"code, text and cause in any order", NewError(New("EOF"), "user offline", codes::NotFound),
       "code error: code = 5 desc = not found: user offline: EOF"},
      {"fixed error alone", NewError(ErrIllegalOperation), "illegal operation"},
      {"the OK object is left out", NewError(codes::OK, "done"), "done"},
      {"another code numbered 0 shows", NewError(zero_ok, "done"),
       "code error: code = 0 desc = ok: done"},
      {"nothing", NewError(), ""},
      {"code alone", NewError(codes::Unauthorized), "code error: code = 7 desc = unauthorized"},
      {"later argument of a kind wins",
       NewError("a", codes::NotFound, New("x"), "b", codes::Unauthorized, New("y")),
       "code error: code = 7 desc = unauthorized: b: y"},
      {"null and foreign arguments are ignored",
       NewError("t", 42, nullptr, tarn::Error(), CodePtr(), null_text, 1.5), "t"},
      {"empty cause text is left out", NewError(New(""), "x"), "x"},
      {"framework cause shows its long form",
       NewError("outer", NewError("inner", codes::InternalError)),
       "outer: code error: code = 6 desc = internal error: inner"},
      {"texts of every kind", NewError(std::string_view("view")), "view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.want);
    // Formatting the handle with %v must agree with calling Text directly.
    EXPECT_EQ(Sprintf("%v", c.err), c.want);
    EXPECT_EQ(Stack(c.err), nullptr);  // NewError captures no stack
  }
}

// Shows what each verb leaves out: %s never prints the cause, %d prints nothing, and %+v adds the
// numbered list. Even an error holding nothing gets the "Stack:" heading and an entry "1. ",
// because both are written without looking at the content.
TEST(NewError, FormatVerbs) {
  struct Case {
    const char* format;
    tarn::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"%s", NewError("outer", codes::NotFound, New("inner")), "outer"},
      {"%s", NewError(codes::NotFound, New("inner")), "5:not found"},
      {"%s", NewError(NewCode(7)), "7"},
      {"%s", NewError(New("inner")), ""},
      {"%d", NewError("outer", codes::NotFound), ""},
      {"%+v", NewError("outer", New("inner")), "outer: inner\nStack:\n1. outer\n2. inner\n"},
      {"%+v", NewError("top", NewError(codes::NotFound, New("eof"))),
       "top: code error: code = 5 desc = not found: eof\nStack:\n"
       "1. top\n2. code error: code = 5 desc = not found\n3. eof\n"},
      {"%+v", NewError(codes::OK, New("x")), "x\nStack:\n1. \n2. x\n"},
      // The list ends at the first link that is not a framework error, even one that wraps.
      {"%+v", NewError("a", Wrap("w", NewError("deep"))), "a: w: deep\nStack:\n1. a\n2. w: deep\n"},
      {"%+v", NewError(), "\nStack:\n1. \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + (": " + c.err.Text()));
    EXPECT_EQ(Sprintf(c.format, c.err), c.want);
    // The free String function and the member must both give the same text as %+v.
    if (std::string_view(c.format) == "%+v") {
      EXPECT_EQ(String(c.err), c.want);
      EXPECT_EQ(AsError(c.err)->String(), c.want);
    }
  }
}

// Checks frame output twice: first with a single captured frame, where the whole text is known,
// then with a full stack, where only the beginning, the calling test and the number of frames can
// be predicted.
TEST(NewError, PlusVListsTheCapturedFrames) {
  int line = 0;
  tarn::Error err = probe::Fail(stack::Depth::First, New("EOF"), &line);
  // The frame shows the function with its parameter types, so changing the signature of
  // probe::Fail means changing this string too.
  const std::string frame = "\t1). probe::Fail(tarn::stack::Depth, tarn::Error, int*)\n\t" +
                            std::string(__FILE__) + ":" + std::to_string(line) + "\n";
  EXPECT_EQ(Sprintf("%+v", err),
            "code error: code = 5 desc = not found: failed: EOF\nStack:\n"
            "1. failed\n" +
                frame + "2. EOF\n");

  // A whole stack: every listed frame, numbered, then the cause's links.
  tarn::Error outer = NewError("outer", probe::Fail(stack::Depth::Full, nullptr, &line));
  // The outer error comes from NewError and has no stack, so the first frame appears only after
  // the second entry, "2. failed".
  std::string text = String(outer);
  const std::string head =
      "outer: code error: code = 5 desc = not found: failed\nStack:\n1. outer\n2. failed\n";
  // Stops the test on a mismatch, because the next substr throws if the text is shorter than head.
  ASSERT_EQ(text.substr(0, head.size()), head);
  // frame was built from the first call's line, yet it fits the second call too, as both captures
  // happen on the same source line in probe::Fail.
  EXPECT_EQ(text.substr(head.size(), frame.size()), frame);
  // GoogleTest forms this class name from the suite and test names, so renaming the test breaks
  // the match. The search ends at the colon and leaves the caller's line number unchecked.
  EXPECT_NE(text.find("\t2). tarn::errors::(anonymous namespace)::"
                      "NewError_PlusVListsTheCapturedFrames_Test::TestBody()\n\t" +
                      std::string(__FILE__) + ":"),
            std::string::npos);
  // The stack belongs to the second link, hence the step through Next.
  size_t frames = Stack(Next(outer))->Frames().size();
  EXPECT_GE(frames, 3u);
  // Finding the last frame's number, and not the number after it, shows that the list ends exactly
  // where the captured stack does.
  EXPECT_NE(text.find("\n\t" + std::to_string(frames) + "). "), std::string::npos);
  EXPECT_EQ(text.find("\n\t" + std::to_string(frames + 1) + "). "), std::string::npos);
}

// Uses three chains: outer -> middle -> inner, made of framework errors only; top -> mid -> plain,
// ending in a plain error; and top -> w -> deep, with a foreign wrapper in the middle.
TEST(Errors, ChainAccessAndCause) {
  tarn::Error plain = New("EOF");
  tarn::Error inner = NewError("inner");
  tarn::Error middle = NewError("middle", inner);
  tarn::Error outer = NewError("outer", codes::NotFound, middle);
  tarn::Error wrapped = Wrap("w", NewError("deep"));
  tarn::Error over_wrap = NewError("top", wrapped);
  tarn::Error over_plain = NewError("top", NewError("mid", plain));

  struct Case {
    const char* name;
    // Both members refer to the handles above, and the comparison is by node, so an error with the
    // same text would not pass.
    const tarn::Error& err;
    const tarn::Error& want;
  };
  const Case cases[] = {
      {"no cause gives the error itself", inner, inner},
      {"framework cause without a cause", middle, inner},
      {"deepest framework error", outer, inner},
      {"plain error ends the chain", over_plain, plain},
      {"a non-framework wrapper is not stepped through", over_wrap, wrapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cause(c.err), c.want);
  }

  EXPECT_EQ(Next(outer), middle);
  EXPECT_EQ(outer.Unwrap(), middle);
  // Code reads the outermost error only; it does not search the causes.
  EXPECT_EQ(Code(outer), codes::NotFound);
  EXPECT_EQ(codes::Convert(outer), codes::NotFound);
  EXPECT_TRUE(Is(outer, inner));
  // Cause stops at the wrapper in this same chain, whereas Is goes on to the "deep" error beneath
  // it.
  EXPECT_TRUE(Is(over_wrap, wrapped.Unwrap()));  // Is follows any Unwrap
  EXPECT_FALSE(Is(inner, outer));

  // Every accessor takes a missing error, or one that is not a framework error.
  for (const tarn::Error& e : {tarn::Error(), plain}) {
    EXPECT_EQ(Code(e), nullptr);
    EXPECT_EQ(Stack(e), nullptr);
    EXPECT_FALSE(Next(e));
    // For the plain error this means null, not the error itself; only a framework error without a
    // cause is returned as its own cause.
    EXPECT_FALSE(Cause(e));
  }
  EXPECT_EQ(String(tarn::Error()), "");
  // No "Stack:" part follows, since the plain error uses the default Format.
  EXPECT_EQ(String(plain), "EOF");
}

TEST(Errors, ReplaceChangesTheTextInPlace) {
  // Matches the held code in number and message but is a separate object, so it must not satisfy
  // the condition.
  CodePtr look_alike = codes::NotFound->WithMessage("not found");
  struct Case {
    const char* name;
    // A separate flag is needed because a null condition is itself a case: it asks for an error
    // without a code, which differs from asking nothing.
    bool with_condition;
    CodePtr condition;
    const char* want;
  };
  const Case cases[] = {
      {"no condition", false, nullptr, "code error: code = 5 desc = not found: new"},
      {"the very code held", true, codes::NotFound, "code error: code = 5 desc = not found: new"},
      {"another code", true, codes::InternalError, "code error: code = 5 desc = not found: old"},
      {"an equal but distinct code", true, look_alike,
       "code error: code = 5 desc = not found: old"},
      {"no code asked, one held", true, nullptr, "code error: code = 5 desc = not found: old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn::Error err = NewError("old", codes::NotFound);
    // Taken before the change, to show that copies share the node and do not keep the old text.
    tarn::Error copy = err;
    tarn::Error got = c.with_condition ? Replace(err, "new", c.condition) : Replace(err, "new");
    EXPECT_EQ(got, err);
    EXPECT_EQ(copy.Text(), c.want);  // every handle sees the change
  }
  // Here the error holds no code, so the null condition matches and the text is replaced.
  EXPECT_EQ(Replace(NewError("old"), "new", nullptr).Text(), "new");
  tarn::Error plain = New("fixed");
  // A plain error comes back as the same handle with its text untouched, which also keeps Replace
  // from altering the shared fixed errors.
  EXPECT_EQ(Replace(plain, "new"), plain);
  EXPECT_EQ(plain.Text(), "fixed");
  EXPECT_FALSE(Replace(tarn::Error(), "new"));
}

}  // namespace
}  // namespace tarn::errors
