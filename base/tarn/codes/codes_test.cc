/*
 * Checks the predefined codes, the copies made from them, their printed forms and the way back
 * from an error to a code. Tables of cases cover the fixed values, the format verbs and the text
 * parsing, with SCOPED_TRACE naming the failing row. Pointer comparisons are used where the very
 * same object must come back, and number and message comparisons where an equal one is enough.
 */
#include "tarn/codes/codes.h"

#include <gtest/gtest.h>

#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::codes {
namespace {

TEST(Code, PredefinedCodes) {
  struct Case {
    const char* name;
    const CodePtr& code;
    int64_t number;
    const char* message;
  };
  const Case cases[] = {
      {"OK", OK, 0, "ok"},
      {"Canceled", Canceled, 1, "canceled"},
      {"Unknown", Unknown, 2, "unknown"},
      {"InvalidArgument", InvalidArgument, 3, "invalid argument"},
      {"DeadlineExceeded", DeadlineExceeded, 4, "deadline exceeded"},
      {"NotFound", NotFound, 5, "not found"},
      {"InternalError", InternalError, 6, "internal error"},
      {"Unauthorized", Unauthorized, 7, "unauthorized"},
      {"IllegalInvoke", IllegalInvoke, 8, "illegal invoke"},
      {"IllegalRequest", IllegalRequest, 9, "illegal request"},
      {"TooManyRequests", TooManyRequests, 10, "too many requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the test here, before a null code is dereferenced below.
    ASSERT_NE(c.code, nullptr);
    EXPECT_EQ(c.code->GetCode(), c.number);
    EXPECT_EQ(c.code->Message(), c.message);
  }
}

TEST(Code, WithMakesNewCodesAndLeavesTheOriginal) {
  CodePtr renumbered = NotFound->WithCode(404);
  CodePtr reworded = NotFound->WithMessage("no such room");
  CodePtr formatted = NotFound->WithMessagef("user %d: %s", 7, "gone");
  // Comparing two CodePtrs compares the objects' addresses, so this shows that a separate Code was
  // made.
  EXPECT_NE(renumbered, NotFound);
  EXPECT_EQ(renumbered->GetCode(), 404);
  EXPECT_EQ(renumbered->Message(), "not found");
  EXPECT_EQ(reworded->GetCode(), 5);
  EXPECT_EQ(reworded->Message(), "no such room");
  EXPECT_EQ(formatted->GetCode(), 5);
  EXPECT_EQ(formatted->Message(), "user 7: gone");
  // The source code must be untouched after all three derivations, since every user of NotFound
  // shares that object.
  EXPECT_EQ(NotFound->GetCode(), 5);
  EXPECT_EQ(NotFound->Message(), "not found");

  EXPECT_EQ(NewCode(42)->Message(), "");
  EXPECT_EQ(NewCode(-7, "legacy login disabled")->String(),
            "code error: code = -7 desc = legacy login disabled");
}

TEST(Code, ErrIsNoErrorForNumberZero) {
  Error err = NotFound->Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "code error: code = 5 desc = not found");
  // The cast reaches the CodeError behind the error, whose code must be the NotFound object itself
  // and not an equal copy.
  auto* held = dynamic_cast<const CodeError*>(err.node());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->code(), NotFound);

  EXPECT_FALSE(OK->Err());
  // A zero number alone decides, so neither a separately made code nor a reworded OK yields an
  // error.
  EXPECT_FALSE(NewCode(0, "anything")->Err());
  EXPECT_FALSE(OK->WithMessage("fine")->Err());
}

TEST(Code, FormatVerbs) {
  CodePtr bare = NewCode(7);
  struct Case {
    const char* format;
    const CodePtr& code;
    const char* want;
  };
  // The bare code shows the empty message: %s drops the colon, while %v keeps "desc = " with
  // nothing after it. %d writes nothing, as Format ignores verbs other than s and v.
  const Case cases[] = {
      {"%s", NotFound, "5:not found"},
      {"%s", bare, "7"},
      {"%v", NotFound, "code error: code = 5 desc = not found"},
      {"%+v", NotFound, "code error: code = 5 desc = not found"},
      {"%v", bare, "code error: code = 7 desc = "},
      {"%d", NotFound, ""},
      {"[%s]", OK, "[0:ok]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Sprintf(c.format, c.code), c.want);
  }
  // The hook itself, as every formatted print reaches it.
  std::string out;
  // Format appends and never clears, so the two written forms end up side by side, with nothing
  // between them from the unsupported verb q.
  NotFound->Format(out, 's', false);
  NotFound->Format(out, 'q', false);
  NotFound->Format(out, 'v', true);
  EXPECT_EQ(out, "5:not foundcode error: code = 5 desc = not found");
}

// An error that carries a code of its own, as the framework error does.
class CarriesCode : public ErrorNode {
 public:
  explicit CarriesCode(CodePtr code) : code_(std::move(code)) {}
  // Names code 1, unlike the held IllegalInvoke (8), so the result tells which source Convert
  // used.
  std::string Text() const override { return "code error: code = 1 desc = misleading text"; }
  std::shared_ptr<const codes::Code> Code() const override { return code_; }

 private:
  CodePtr code_;
};

TEST(Convert, HeldCodeThenTextThenUnknown) {
  Error carrier(std::make_shared<CarriesCode>(IllegalInvoke));
  EXPECT_EQ(Convert(carrier), IllegalInvoke);
  // Without a held code the text decides.
  Error empty_carrier(std::make_shared<CarriesCode>(nullptr));
  CodePtr from_text = Convert(empty_carrier);
  EXPECT_EQ(from_text->GetCode(), 1);
  EXPECT_EQ(from_text->Message(), "misleading text");

  struct Case {
    const char* text;
    int64_t number;
    const char* message;
  };
  // In the second row the search skips "rpc failed: ", and everything after "desc = " is the
  // message, ": EOF" included. Among the malformed rows, the twenty-digit number overflows 64
  // bits, and the doubled blank leaves an empty number.
  const Case cases[] = {
      {"code error: code = 5 desc = not found", 5, "not found"},
      {"rpc failed: code error: code = -7 desc = legacy login disabled: EOF", -7,
       "legacy login disabled: EOF"},
      {"code error: code = +3 desc = ", 3, ""},
      {"code error: code = 5 desc = a code error: code = 6 desc = b", 5,
       "a code error: code = 6 desc = b"},
      // Every malformed shape falls back to Unknown.
      {"code error: code = x desc = y", 2, "unknown"},
      {"code error: code = +-5 desc = y", 2, "unknown"},
      {"code error: code = 99999999999999999999 desc = y", 2, "unknown"},
      {"code error:code = 5 desc = y", 2, "unknown"},
      {"code error: code = 5 desc: y", 2, "unknown"},
      {"code error: code = 5", 2, "unknown"},
      {"code error: code =  5 desc = y", 2, "unknown"},
      {"not found", 2, "unknown"},
      {"", 2, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CodePtr got = Convert(NewTextError(c.text));
    EXPECT_EQ(got->GetCode(), c.number);
    EXPECT_EQ(got->Message(), c.message);
  }
  // The table compares number and message only; these two check that the shared Unknown object
  // itself is returned.
  EXPECT_EQ(Convert(NewTextError("plain")), Unknown);
  EXPECT_EQ(Convert(Error()), Unknown);
  // A code error converts back to an equal code.
  CodePtr back = Convert(Unauthorized->Err());
  // Compared by value, because a code read back from text is a new object and not Unauthorized
  // itself.
  EXPECT_EQ(back->GetCode(), 7);
  EXPECT_EQ(back->Message(), "unauthorized");
}

}  // namespace
}  // namespace tarn::codes
