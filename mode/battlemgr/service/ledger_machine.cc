/*
 * Keeps the rules of a ledger entry held in Redis as one ordered table of rows, and turns that
 * table into the Lua script that applies them. build() lists what each move accepts and what
 * follows from it; render() writes those columns out as Lua and puts the engine behind them. The
 * script reads the entry, takes the first row of the move whose state and guard match, runs its
 * effect, stores the result and answers. C++ code reads the same table through Rows() and Gives(),
 * while the Name() functions supply the words the engine matches on.
 */
#include "mode/battlemgr/service/ledger_machine.h"

namespace battlemgr::service::ledger {

namespace {

using S = State;
using M = Move;
using G = Guard;
using A = Answer;

// The last row of a holder's move: from any other state it is no longer the holder's.
Row TakenOver(M m) {
  // Guard and effect keep Row's defaults, which the table reads as any guard and no effect. The
  // engine takes the first row that matches, so this one has to close its move: placed earlier it
  // would hide the rows below it. The claiming moves (start, settle, remove, pay) go without it,
  // since their rows cover the states of their kind by themselves; a move that matches no row
  // comes back as an error reply.
  Row r;
  r.move = m;
  // render() writes '*' for the state, so `from` is ignored and an absent entry matches too:
  // cost_none sent for an entry Redis no longer has finds no row for 'none' and ends here.
  r.anyState = true;
  // Rendered as '=', which leaves e.state as it was read. With no effect either, the engine skips
  // write(), so a late holder neither alters the new holder's entry nor extends its expiry.
  r.stays = true;
  r.answer = A::kTakenOver;
  r.again = A::kTakenOver;
  return r;
}

// Each row names what it sets; unnamed: any guard, no effect, gives nothing, not listed.
std::vector<Row> build() {
  // clang-format off
  std::vector<Row> t = {
      // ---- energy: the start ----
      {.move = M::kStart, .from = S::kNone, .to = S::kOut, .answer = A::kClaimed,
       .effect = "claim_start", .listed = true, .again = A::kClaimed},
      {.move = M::kStart, .from = S::kVoid, .to = S::kOut, .answer = A::kClaimed,
       .effect = "claim_start", .listed = true, .again = A::kClaimed},
      {.move = M::kStart, .from = S::kOut, .guard = G::kOwn, .stays = true, .answer = A::kClaimed,
       .listed = true, .again = A::kClaimed},
      {.move = M::kStart, .from = S::kOut, .guard = G::kLive, .stays = true, .answer = A::kBusy,
       .listed = true, .again = A::kBusy},
      {.move = M::kStart, .from = S::kOut, .guard = G::kLapsed, .to = S::kDoubt,
       .answer = A::kDoubt, .effect = "lapse", .listed = true, .again = A::kDoubt},
      {.move = M::kStart, .from = S::kGiveBack, .guard = G::kOwn, .stays = true,
       .answer = A::kTaken, .listed = true, .again = A::kTaken},
      {.move = M::kStart, .from = S::kGiveBack, .guard = G::kLive, .stays = true,
       .answer = A::kBusy, .listed = true, .again = A::kBusy},
      {.move = M::kStart, .from = S::kGiveBack, .guard = G::kLapsed, .to = S::kDoubt,
       .answer = A::kDoubt, .effect = "lapse", .listed = true, .again = A::kDoubt},
      {.move = M::kStart, .from = S::kDoubt, .stays = true, .answer = A::kDoubt, .listed = true,
       .again = A::kDoubt},
      {.move = M::kStart, .from = S::kPre, .stays = true, .answer = A::kTaken, .again = A::kTaken},
      {.move = M::kStart, .from = S::kSettle, .stays = true, .answer = A::kTaken, .listed = true,
       .again = A::kTaken},
      {.move = M::kStart, .from = S::kDone, .stays = true, .answer = A::kTaken, .again = A::kTaken},

      {.move = M::kCostMade, .from = S::kOut, .guard = G::kOwn, .to = S::kPre, .answer = A::kHeld,
       .effect = "made_cost", .again = A::kHeld},
      {.move = M::kCostMade, .from = S::kPre, .guard = G::kOwn, .stays = true, .answer = A::kHeld,
       .again = A::kHeld},
      {.move = M::kCostMade, .from = S::kDoubt, .guard = G::kMineLapsed, .stays = true,
       .answer = A::kLapsed, .listed = true, .again = A::kLapsed},
      // The start saw its cost made and Redis lost the entry before its record landed: the record
      // is written again as what it is.
      {.move = M::kCostMade, .from = S::kNone, .to = S::kPre, .answer = A::kHeld,
       .effect = "remade_cost", .again = A::kHeld},
      TakenOver(M::kCostMade),

      {.move = M::kCostNone, .from = S::kOut, .guard = G::kOwn, .to = S::kVoid, .answer = A::kHeld,
       .effect = "drop", .again = A::kHeld},
      {.move = M::kCostNone, .from = S::kVoid, .guard = G::kOwn, .stays = true, .answer = A::kHeld,
       .again = A::kHeld},
      {.move = M::kCostNone, .from = S::kDoubt, .guard = G::kMineLapsed, .to = S::kVoid,
       .answer = A::kResolved, .effect = "resolve_cost", .again = A::kHeld},
      TakenOver(M::kCostNone),

      // Answered in doubt: the entry says so whether the record ran (late), never ran, or the
      // entry is gone (Redis lost it), so a start asked again takes nothing and it is listed.
      {.move = M::kCostUnseen, .from = S::kNone, .to = S::kDoubt, .answer = A::kHeld,
       .effect = "lost_start", .listed = true, .again = A::kHeld},
      {.move = M::kCostUnseen, .from = S::kOut, .guard = G::kOwn, .to = S::kDoubt,
       .answer = A::kHeld, .effect = "unseen", .listed = true, .again = A::kHeld},
      {.move = M::kCostUnseen, .from = S::kPre, .guard = G::kOwn, .to = S::kDoubt,
       .answer = A::kHeld, .effect = "unseen", .listed = true, .again = A::kHeld},
      {.move = M::kCostUnseen, .from = S::kDoubt, .guard = G::kOwn, .stays = true,
       .answer = A::kHeld, .listed = true, .again = A::kHeld},
      TakenOver(M::kCostUnseen),

      {.move = M::kGiveBack, .from = S::kGiveBack, .guard = G::kOwn, .stays = true,
       .answer = A::kHeld, .effect = "renew", .listed = true, .again = A::kHeld},
      {.move = M::kGiveBack, .from = S::kDoubt, .guard = G::kMineLapsed, .to = S::kGiveBack,
       .answer = A::kHeld, .effect = "begin_giveback", .gives = "cost", .listed = true,
       .again = A::kHeld},
      // A give-back refused or never sent is owed: the next start of the battle makes it.
      {.move = M::kGiveBack, .from = S::kDoubt, .guard = G::kOwesGiveBack, .to = S::kGiveBack,
       .answer = A::kHeld, .effect = "reclaim_giveback", .gives = "cost", .listed = true,
       .again = A::kHeld},
      TakenOver(M::kGiveBack),

      {.move = M::kGivenBack, .from = S::kGiveBack, .guard = G::kOwn, .to = S::kVoid,
       .answer = A::kHeld, .effect = "given", .again = A::kHeld},
      {.move = M::kGivenBack, .from = S::kVoid, .guard = G::kOwn, .stays = true, .answer = A::kHeld,
       .again = A::kHeld},
      TakenOver(M::kGivenBack),

      {.move = M::kOweGiveBack, .from = S::kGiveBack, .guard = G::kOwn, .to = S::kDoubt,
       .answer = A::kHeld, .effect = "owe_giveback", .gives = "giveback", .listed = true,
       .again = A::kHeld},
      {.move = M::kOweGiveBack, .from = S::kDoubt, .guard = G::kOwedGiveBack, .stays = true,
       .answer = A::kHeld, .listed = true, .again = A::kHeld},
      TakenOver(M::kOweGiveBack),

      // ---- energy: the settle ----
      {.move = M::kSettle, .from = S::kSettle, .guard = G::kOwn, .stays = true,
       .answer = A::kClaimed, .listed = true, .again = A::kClaimed},
      {.move = M::kSettle, .from = S::kSettle, .guard = G::kLive, .stays = true, .answer = A::kBusy,
       .listed = true, .again = A::kBusy},
      {.move = M::kSettle, .from = S::kSettle, .guard = G::kLapsed, .stays = true,
       .answer = A::kClaimed, .effect = "claim_settle", .gives = "refund", .listed = true,
       .again = A::kClaimed},
      {.move = M::kSettle, .from = S::kNone, .guard = G::kPreTaken, .to = S::kDoubt,
       .answer = A::kDoubt, .effect = "no_record", .listed = true, .again = A::kDoubt},
      // A settle of a start that took nothing gives nothing back.
      {.move = M::kSettle, .from = S::kNone, .to = S::kSettle, .answer = A::kClaimed,
       .effect = "claim_settle", .listed = true, .again = A::kClaimed},
      {.move = M::kSettle, .from = S::kVoid, .to = S::kSettle, .answer = A::kClaimed,
       .effect = "claim_settle", .listed = true, .again = A::kClaimed},
      {.move = M::kSettle, .from = S::kPre, .to = S::kSettle, .answer = A::kClaimed,
       .effect = "claim_settle", .gives = "refund", .listed = true, .again = A::kClaimed},
      {.move = M::kSettle, .from = S::kOut, .guard = G::kLive, .stays = true, .answer = A::kBusy,
       .listed = true, .again = A::kBusy},
      {.move = M::kSettle, .from = S::kOut, .guard = G::kLapsed, .to = S::kDoubt,
       .answer = A::kDoubt, .effect = "lapse", .listed = true, .again = A::kDoubt},
      {.move = M::kSettle, .from = S::kGiveBack, .guard = G::kLive, .stays = true,
       .answer = A::kBusy, .listed = true, .again = A::kBusy},
      {.move = M::kSettle, .from = S::kGiveBack, .guard = G::kLapsed, .to = S::kDoubt,
       .answer = A::kDoubt, .effect = "lapse", .listed = true, .again = A::kDoubt},
      {.move = M::kSettle, .from = S::kDone, .stays = true, .answer = A::kDone, .again = A::kDone},
      {.move = M::kSettle, .from = S::kDoubt, .guard = G::kOwes, .to = S::kSettle,
       .answer = A::kClaimed, .effect = "claim_settle", .gives = "refund", .listed = true,
       .again = A::kClaimed},
      {.move = M::kSettle, .from = S::kDoubt, .stays = true, .answer = A::kDoubt, .listed = true,
       .again = A::kDoubt},

      {.move = M::kBeginCall, .from = S::kSettle, .guard = G::kOwn, .stays = true,
       .answer = A::kHeld, .effect = "out", .listed = true, .again = A::kHeld},
      TakenOver(M::kBeginCall),
      {.move = M::kAnswer, .from = S::kSettle, .guard = G::kOwn, .stays = true, .answer = A::kHeld,
       .effect = "record_answer", .listed = true, .again = A::kHeld},
      TakenOver(M::kAnswer),
      {.move = M::kNotSent, .from = S::kSettle, .guard = G::kOwn, .stays = true, .answer = A::kHeld,
       .effect = "clear_out", .listed = true, .again = A::kHeld},
      TakenOver(M::kNotSent),

      {.move = M::kDoubt, .from = S::kSettle, .guard = G::kOwn, .stays = true, .answer = A::kHeld,
       .effect = "doubt_op", .listed = true, .again = A::kHeld},
      {.move = M::kDoubt, .from = S::kOut, .guard = G::kOpIsOut, .to = S::kDoubt,
       .answer = A::kHeld, .effect = "doubt_op", .listed = true, .again = A::kHeld},
      {.move = M::kDoubt, .from = S::kGiveBack, .guard = G::kOpIsOut, .to = S::kDoubt,
       .answer = A::kHeld, .effect = "doubt_op", .listed = true, .again = A::kHeld},
      {.move = M::kDoubt, .from = S::kDoubt, .guard = G::kMineLapsed, .stays = true,
       .answer = A::kLapsed, .listed = true, .again = A::kLapsed},
      {.move = M::kDoubt, .from = S::kDoubt, .guard = G::kSameDoubt, .stays = true,
       .answer = A::kHeld, .listed = true, .again = A::kHeld},
      TakenOver(M::kDoubt),

      {.move = M::kFinish, .from = S::kSettle, .guard = G::kHasDoubts, .to = S::kDoubt,
       .answer = A::kHeld, .effect = "finish", .listed = true, .again = A::kHeld},
      {.move = M::kFinish, .from = S::kSettle, .guard = G::kHasOwed, .to = S::kPre,
       .answer = A::kHeld, .effect = "finish", .gives = "refund", .listed = true,
       .again = A::kHeld},
      {.move = M::kFinish, .from = S::kSettle, .guard = G::kOwn, .to = S::kDone, .answer = A::kHeld,
       .effect = "finish", .again = A::kHeld},
      {.move = M::kFinish, .from = S::kDone, .guard = G::kOwn, .stays = true, .answer = A::kHeld,
       .again = A::kHeld},
      {.move = M::kFinish, .from = S::kDoubt, .guard = G::kOwn, .stays = true, .answer = A::kHeld,
       .listed = true, .again = A::kHeld},
      {.move = M::kFinish, .from = S::kPre, .guard = G::kOwn, .stays = true, .answer = A::kHeld,
       .listed = true, .again = A::kHeld},
      TakenOver(M::kFinish),

      // ---- items: removals, one at a time ----
      {.move = M::kRemove, .from = S::kNone, .to = S::kOut, .answer = A::kClaimed,
       .effect = "claim_out", .listed = true, .again = A::kClaimed},
      {.move = M::kRemove, .from = S::kVoid, .to = S::kOut, .answer = A::kClaimed,
       .effect = "claim_out", .listed = true, .again = A::kClaimed},
      {.move = M::kRemove, .from = S::kOut, .guard = G::kOwn, .stays = true, .answer = A::kClaimed,
       .listed = true, .again = A::kClaimed},
      {.move = M::kRemove, .from = S::kOut, .guard = G::kLive, .stays = true, .answer = A::kBusy,
       .listed = true, .again = A::kBusy},
      {.move = M::kRemove, .from = S::kOut, .guard = G::kLapsed, .to = S::kDoubt,
       .answer = A::kDoubt, .effect = "lapse", .listed = true, .again = A::kDoubt},
      {.move = M::kRemove, .from = S::kDoubt, .stays = true, .answer = A::kDoubt, .listed = true,
       .again = A::kDoubt},

      // An earlier removal answered in doubt after this claim was made: held in doubt behind it.
      {.move = M::kRemoved, .from = S::kOut, .guard = G::kOwnBehind, .to = S::kDoubt,
       .answer = A::kHeld, .effect = "made_remove", .listed = true, .again = A::kHeld},
      {.move = M::kRemoved, .from = S::kOut, .guard = G::kOwn, .to = S::kVoid, .answer = A::kHeld,
       .effect = "made_remove", .again = A::kHeld},
      {.move = M::kRemoved, .from = S::kVoid, .guard = G::kOwn, .stays = true, .answer = A::kHeld,
       .again = A::kHeld},
      {.move = M::kRemoved, .from = S::kDoubt, .guard = G::kMineLapsed, .to = S::kVoid,
       .answer = A::kResolved, .effect = "resolve_removed", .again = A::kHeld},
      {.move = M::kRemoved, .from = S::kDoubt, .guard = G::kMadeMine, .stays = true,
       .answer = A::kHeld, .listed = true, .again = A::kHeld},
      // Made, and Redis lost the entry before its record landed: written again as made.
      {.move = M::kRemoved, .from = S::kNone, .to = S::kVoid, .answer = A::kHeld,
       .effect = "remade_remove", .again = A::kHeld},
      TakenOver(M::kRemoved),

      {.move = M::kRemoveNone, .from = S::kOut, .guard = G::kOwnBehind, .to = S::kDoubt,
       .answer = A::kHeld, .effect = "drop_out", .listed = true, .again = A::kHeld},
      {.move = M::kRemoveNone, .from = S::kOut, .guard = G::kOwn, .to = S::kVoid,
       .answer = A::kHeld, .effect = "drop_out", .again = A::kHeld},
      {.move = M::kRemoveNone, .from = S::kVoid, .guard = G::kOwn, .stays = true,
       .answer = A::kHeld, .again = A::kHeld},
      {.move = M::kRemoveNone, .from = S::kDoubt, .guard = G::kDroppedMine, .stays = true,
       .answer = A::kHeld, .listed = true, .again = A::kHeld},
      {.move = M::kRemoveNone, .from = S::kDoubt, .guard = G::kMineLapsed, .to = S::kVoid,
       .answer = A::kResolved, .effect = "resolve_none", .again = A::kHeld},
      TakenOver(M::kRemoveNone),

      {.move = M::kRemoveDoubt, .from = S::kOut, .guard = G::kOwn, .to = S::kDoubt,
       .answer = A::kHeld, .effect = "doubt_op", .listed = true, .again = A::kHeld},
      {.move = M::kRemoveDoubt, .from = S::kDoubt, .guard = G::kMineLapsed, .stays = true,
       .answer = A::kLapsed, .listed = true, .again = A::kLapsed},
      {.move = M::kRemoveDoubt, .from = S::kDoubt, .guard = G::kSameDoubt, .stays = true,
       .answer = A::kHeld, .listed = true, .again = A::kHeld},
      TakenOver(M::kRemoveDoubt),

      // Answered in doubt: the entry says so whatever the removal's record left (made, none, in
      // doubt) or when Redis lost the entry, so a removal asked again takes nothing.
      {.move = M::kRemoveUnseen, .from = S::kNone, .to = S::kDoubt, .answer = A::kHeld,
       .effect = "lost_remove", .listed = true, .again = A::kHeld},
      {.move = M::kRemoveUnseen, .from = S::kOut, .guard = G::kOwn, .to = S::kDoubt,
       .answer = A::kHeld, .effect = "unseen_remove", .listed = true, .again = A::kHeld},
      {.move = M::kRemoveUnseen, .from = S::kVoid, .guard = G::kOwn, .to = S::kDoubt,
       .answer = A::kHeld, .effect = "unseen_remove", .listed = true, .again = A::kHeld},
      {.move = M::kRemoveUnseen, .from = S::kDoubt, .guard = G::kOwn, .stays = true,
       .answer = A::kHeld, .listed = true, .again = A::kHeld},
      // The removal was made and its claim released before its answer was known lost, and a later
      // claim came meanwhile: held in doubt all the same, whatever that claim does.
      {.move = M::kRemoveUnseen, .from = S::kVoid, .guard = G::kUnseenHere, .stays = true,
       .answer = A::kHeld, .again = A::kHeld},
      {.move = M::kRemoveUnseen, .from = S::kOut, .guard = G::kUnseenHere, .stays = true,
       .answer = A::kHeld, .listed = true, .again = A::kHeld},
      {.move = M::kRemoveUnseen, .from = S::kDoubt, .guard = G::kUnseenHere, .stays = true,
       .answer = A::kHeld, .listed = true, .again = A::kHeld},
      {.move = M::kRemoveUnseen, .from = S::kVoid, .guard = G::kMadeHere, .to = S::kDoubt,
       .answer = A::kHeld, .effect = "unseen_later", .listed = true, .again = A::kHeld},
      {.move = M::kRemoveUnseen, .from = S::kOut, .guard = G::kMadeHere, .stays = true,
       .answer = A::kHeld, .effect = "unseen_later", .listed = true, .again = A::kHeld},
      {.move = M::kRemoveUnseen, .from = S::kDoubt, .guard = G::kMadeHere, .stays = true,
       .answer = A::kHeld, .effect = "unseen_later", .listed = true, .again = A::kHeld},
      TakenOver(M::kRemoveUnseen),

      // ---- settlement: one per player and room ----
      {.move = M::kPay, .from = S::kNone, .to = S::kOut, .answer = A::kClaimed,
       .effect = "claim_out", .listed = true, .again = A::kClaimed},
      {.move = M::kPay, .from = S::kVoid, .to = S::kOut, .answer = A::kClaimed,
       .effect = "claim_out", .listed = true, .again = A::kClaimed},
      {.move = M::kPay, .from = S::kOut, .guard = G::kOwn, .stays = true, .answer = A::kClaimed,
       .listed = true, .again = A::kClaimed},
      {.move = M::kPay, .from = S::kOut, .guard = G::kLive, .stays = true, .answer = A::kBusy,
       .listed = true, .again = A::kBusy},
      {.move = M::kPay, .from = S::kOut, .guard = G::kLapsed, .to = S::kDoubt, .answer = A::kDoubt,
       .effect = "lapse", .listed = true, .again = A::kDoubt},
      {.move = M::kPay, .from = S::kDone, .stays = true, .answer = A::kDone, .again = A::kDone},
      {.move = M::kPay, .from = S::kDoubt, .stays = true, .answer = A::kDoubt, .listed = true,
       .again = A::kDoubt},

      {.move = M::kPaid, .from = S::kOut, .guard = G::kOwn, .to = S::kDone, .answer = A::kHeld,
       .effect = "made_pay", .again = A::kHeld},
      {.move = M::kPaid, .from = S::kDone, .guard = G::kOwn, .stays = true, .answer = A::kHeld,
       .again = A::kHeld},
      {.move = M::kPaid, .from = S::kDoubt, .guard = G::kMineLapsed, .to = S::kDone,
       .answer = A::kResolved, .effect = "resolve_paid", .again = A::kHeld},
      // Settled, and Redis lost the entry before its record landed: written again as settled.
      {.move = M::kPaid, .from = S::kNone, .to = S::kDone, .answer = A::kHeld,
       .effect = "remade_pay", .again = A::kHeld},
      TakenOver(M::kPaid),

      {.move = M::kUnpaid, .from = S::kOut, .guard = G::kOwn, .to = S::kVoid, .answer = A::kHeld,
       .effect = "owe_pay", .gives = "pay", .listed = true, .again = A::kHeld},
      {.move = M::kUnpaid, .from = S::kVoid, .guard = G::kOwn, .stays = true, .answer = A::kHeld,
       .listed = true, .again = A::kHeld},
      {.move = M::kUnpaid, .from = S::kDoubt, .guard = G::kMineLapsed, .to = S::kVoid,
       .answer = A::kResolved, .effect = "resolve_none", .gives = "pay", .listed = true,
       .again = A::kHeld},
      TakenOver(M::kUnpaid),

      {.move = M::kPayDoubt, .from = S::kOut, .guard = G::kOwn, .to = S::kDoubt, .answer = A::kHeld,
       .effect = "doubt_op", .listed = true, .again = A::kHeld},
      {.move = M::kPayDoubt, .from = S::kDoubt, .guard = G::kMineLapsed, .stays = true,
       .answer = A::kLapsed, .listed = true, .again = A::kLapsed},
      {.move = M::kPayDoubt, .from = S::kDoubt, .guard = G::kSameDoubt, .stays = true,
       .answer = A::kHeld, .listed = true, .again = A::kHeld},
      TakenOver(M::kPayDoubt),

      // ---- an operator's resolution of a call held in doubt, through the moves' own ends ----
      {.move = M::kResolve, .from = S::kDoubt, .guard = G::kResolvedMine, .stays = true,
       .answer = A::kHeld, .listed = true, .again = A::kHeld},
      {.move = M::kResolve, .from = S::kPre, .guard = G::kResolvedMine, .stays = true,
       .answer = A::kHeld, .again = A::kHeld},
      {.move = M::kResolve, .from = S::kVoid, .guard = G::kResolvedMine, .stays = true,
       .answer = A::kHeld, .again = A::kHeld},
      {.move = M::kResolve, .from = S::kDone, .guard = G::kResolvedMine, .stays = true,
       .answer = A::kHeld, .again = A::kHeld},
      {.move = M::kResolve, .from = S::kDoubt, .guard = G::kResolveKeeps, .stays = true,
       .answer = A::kHeld, .effect = "resolve", .listed = true, .again = A::kHeld},
      {.move = M::kResolve, .from = S::kDoubt, .guard = G::kResolveCost, .to = S::kPre,
       .answer = A::kHeld, .effect = "resolve", .again = A::kHeld},
      {.move = M::kResolve, .from = S::kDoubt, .guard = G::kResolveOwes, .to = S::kPre,
       .answer = A::kHeld, .effect = "resolve", .listed = true, .again = A::kHeld},
      {.move = M::kResolve, .from = S::kDoubt, .guard = G::kResolveVoids, .to = S::kVoid,
       .answer = A::kHeld, .effect = "resolve", .again = A::kHeld},
      {.move = M::kResolve, .from = S::kDoubt, .guard = G::kResolveSettles, .to = S::kDone,
       .answer = A::kHeld, .effect = "resolve", .again = A::kHeld},
      {.move = M::kResolve, .from = S::kDoubt, .guard = G::kResolveUnpaid, .to = S::kVoid,
       .answer = A::kHeld, .effect = "resolve", .listed = true, .again = A::kHeld},
      TakenOver(M::kResolve),
  };
  // clang-format on
  return t;
}

// The Lua of the guards, effects, answers and the step. The table is put before it as T.
constexpr char kEngine[] = R"LUA(
local K, L, O = KEYS[1], KEYS[2], KEYS[3]
local TTL, DTTL, LEASE, TOKEN, MOVE = ARGV[1], ARGV[2], tonumber(ARGV[3]), ARGV[4], ARGV[5]
local A = {}
for i = 6, #ARGV do A[#A + 1] = ARGV[i] end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local e = {}
do
  local a = redis.call('HGETALL', K)
  for i = 1, #a, 2 do e[a[i]] = a[i + 1] end
end
local s = e.state or 'none'
local OPS = {'cost', 'grant', 'refund', 'giveback', 'remove', 'pay'}
local MOVE_OP = {cost_made = 'cost', cost_none = 'cost', giveback = 'cost', removed = 'remove',
  remove_none = 'remove', remove_doubt = 'remove', remove_unseen = 'remove', paid = 'pay', unpaid = 'pay',
  pay_doubt = 'pay', remove = 'remove', pay = 'pay'}
local ownDoubt = false

local function listed(prefix)
  local out = ''
  for _, op in ipairs(OPS) do
    local v = e[prefix .. op]
    if v then out = out .. op .. '=' .. v .. ' ' end
  end
  return out
end
local function doubts() return listed('doubt_') end
local function owed() return listed('owed_') end
local function holder() return e.token == TOKEN end
local function leaseLive() return tonumber(e.lease or '0') > now end
local function moveOp()
  if MOVE == 'doubt' then return A[1] end
  return MOVE_OP[MOVE]
end
local function leaseEnd() return tostring(now + LEASE) end
local function clearOut() e.lease = nil e.out = nil e.out_amount = nil e.out_items = nil end
-- Doubts this caller's claim found anew: answered again when the same claim is sent again.
local function noteNew(text) e.noted_by = TOKEN e.noted = text end

local G = {}
G.any = function() return true end
G.own = holder
G.live = leaseLive
-- Rows of the holder's own entry come first: what is left of a lease that ran out is another's.
G.lapsed = function() return not leaseLive() end
G.mine_lapsed = function()
  local op = moveOp()
  local d = op and e['doubt_' .. op]
  return holder() and e.lapsed == '1' and d ~= nil and doubts() == op .. '=' .. d .. ' '
end
G.owes = function() return e.owed_grant ~= nil or e.owed_refund ~= nil end
G.pre_taken = function() return tonumber(A[1]) > 0 end
G.same_doubt = function()
  local d = e['doubt_' .. moveOp()]
  return holder() and e.lapsed ~= '1' and d ~= nil and (MOVE ~= 'doubt' or d == A[2])
end
G.op_is_out = function() return holder() and e.out == A[1] end
G.owed_giveback = function() return holder() and e.owed_giveback ~= nil end
G.owes_giveback = function() return e.owed_giveback ~= nil and doubts() == '' end
-- The tokens of an item entry's removals: made, dropped (nothing made), answered in doubt late.
local function hasToken(field) return string.find(' ' .. (e[field] or ''), ' ' .. TOKEN .. ' ', 1, true) ~= nil end
-- A token kept in one of an entry's lists (the last 32).
local function noteToken(field)
  local keep, n = {}, 0
  for t in string.gmatch(e[field] or '', '%S+') do keep[#keep + 1] = t end
  keep[#keep + 1] = TOKEN
  local out = ''
  for i = math.max(1, #keep - 31), #keep do out = out .. keep[i] .. ' ' end
  e[field] = out
end
-- A removal's outcome held in doubt beside what the entry holds in doubt already.
local function addRemoveDoubt(amount, items)
  e.doubt_remove = tostring(tonumber(e.doubt_remove or '0') + tonumber(amount or '0'))
  if items and items ~= '' then
    if e.doubt_items and e.doubt_items ~= '' then e.doubt_items = e.doubt_items .. ',' .. items
    else e.doubt_items = items end
  end
end
-- An operator's resolution: A = {op, 'made' or 'none', who}. The call named must be in doubt.
local function resolving() return e['doubt_' .. A[1]] ~= nil end
local function onlyDoubt() return resolving() and doubts() == A[1] .. '=' .. e['doubt_' .. A[1]] .. ' ' end
local MADE = A[2] == 'made'
local function settleCall() return A[1] == 'grant' or A[1] == 'refund' end
-- What a settle still owes once the named call is resolved.
local function owesAfter()
  local owes = e.owed_grant ~= nil or e.owed_refund ~= nil
  return owes or not MADE
end
G.resolved_mine = function() return e.resolved_by == TOKEN and not resolving() end
G.resolve_keeps = function()
  return resolving() and (not onlyDoubt() or (A[1] == 'giveback' and not MADE))
end
G.resolve_cost = function() return onlyDoubt() and A[1] == 'cost' and MADE end
G.resolve_owes = function() return onlyDoubt() and settleCall() and owesAfter() end
G.resolve_voids = function()
  return onlyDoubt() and ((A[1] == 'cost' and not MADE) or (A[1] == 'giveback' and MADE) or
                          A[1] == 'remove')
end
G.resolve_settles = function()
  return onlyDoubt() and ((settleCall() and not owesAfter()) or (A[1] == 'pay' and MADE))
end
G.resolve_unpaid = function() return onlyDoubt() and A[1] == 'pay' and not MADE end
G.own_behind = function() return holder() and e.doubt_remove ~= nil end
G.made_mine = function() return holder() and hasToken('made_by') end
G.dropped_mine = function() return holder() and hasToken('dropped_by') end
G.made_here = function() return not holder() and hasToken('made_by') end
G.unseen_here = function() return not holder() and hasToken('unseen_by') end
local function owesCalls()
  local give, actual = tonumber(e.give or '0'), tonumber(e.actual or '0')
  return (not e.grant and not e.doubt_grant) or
         (give > actual and not e.refund and not e.doubt_refund)
end
G.has_doubts = function() return holder() and doubts() ~= '' end
G.has_owed = function() return holder() and owesCalls() end

local E = {}
E.lapse = function()
  local op, amount, items = e.out, e.out_amount or '0', e.out_items
  clearOut()
  if op and op ~= '' then
    if op == 'remove' then addRemoveDoubt(amount, items) else e['doubt_' .. op] = amount end
    if s == 'out' or s == 'giveback' then e.lapsed = '1' end
    noteNew(op .. '=' .. amount .. ' ')
  else
    noteNew('')
  end
end
E.claim_start = function()
  if s == 'void' then e = {} end
  e.pre = A[1] e.token = TOKEN e.lease = leaseEnd() e.out = 'cost' e.out_amount = A[1]
end
E.claim_out = function()
  for _, f in ipairs({'note', 'owed_pay', 'noted', 'noted_by', 'lapsed'}) do e[f] = nil end
  e.token = TOKEN e.lease = leaseEnd() e.out = MOVE_OP[MOVE] e.out_amount = A[1] or '1'
  e.out_items = A[2]
end
E.claim_settle = function()
  local found = s
  if s == 'settle' then E.lapse() end
  local pre = 0
  if s == 'pre' or s == 'settle' or s == 'doubt' then pre = tonumber(e.pre or '0') end
  if not e.give then
    local give = math.min(tonumber(A[1]), pre)
    e.give = tostring(give)
    e.actual = tostring(math.min(tonumber(A[2]), give))
  end
  e.pre = tostring(pre) e.token = TOKEN e.lease = leaseEnd() e.found = found
  e.out = nil e.out_amount = nil e.owed_grant = nil e.owed_refund = nil
end
E.no_record = function()
  e.doubt_cost = A[1] e.token = TOKEN e.note = 'no record of the start'
  noteNew('cost=' .. A[1] .. ' ')
  ownDoubt = true
end
E.made_cost = clearOut
E.remade_cost = function()
  e.token = TOKEN e.pre = A[1] e.note = 'its record written again after Redis lost the entry'
end
E.drop = function() e.note = A[1] e.pre = nil clearOut() end
E.resolve_cost = function()
  e.note = A[1] .. ', after a takeover held it' e.pre = nil e.doubt_cost = nil e.lapsed = nil
end
E.lost_start = function()
  e.doubt_cost = A[1] e.token = TOKEN e.note = 'no record of the start, which took energy'
end
E.unseen = function()
  e.doubt_cost = e.pre or A[1] e.note = 'answered in doubt: its record was not seen' clearOut()
end
E.renew = function() e.lease = leaseEnd() end
E.reclaim_giveback = function()
  e.token = TOKEN e.out = 'giveback' e.out_amount = e.owed_giveback e.owed_giveback = nil
  e.lease = leaseEnd() e.lapsed = nil
end
E.begin_giveback = function()
  e.out = 'giveback' e.out_amount = e.pre or '0' e.lease = leaseEnd()
  e.doubt_cost = nil e.lapsed = nil
end
E.given = function()
  e.given_back = e.out_amount or '0' e.note = 'taken and given back' e.pre = nil clearOut()
end
E.owe_giveback = function() e.owed_giveback = e.out_amount or '0' clearOut() end
E.out = function() e.out = A[1] e.out_amount = A[2] e.lease = leaseEnd() end
E.record_answer = function() e[A[1]] = A[2] e.out = nil e.out_amount = nil e.lease = leaseEnd() end
E.clear_out = function() e.out = nil e.out_amount = nil e.lease = leaseEnd() end
E.doubt_op = function()
  local op, amount, cause = moveOp(), e.out_amount or '0', A[1]
  if MOVE == 'doubt' then amount = A[2] cause = A[3] end
  if op == 'remove' then addRemoveDoubt(amount, e.out_items) else e['doubt_' .. op] = amount end
  e.out = nil e.out_amount = nil e.out_items = nil
  if s == 'settle' then e.lease = leaseEnd() else e.lease = nil end
  if cause == 'own' then ownDoubt = true end
end
E.finish = function()
  e.owed_grant = nil e.owed_refund = nil
  clearOut()
  local give, actual = tonumber(e.give or '0'), tonumber(e.actual or '0')
  if not e.grant and not e.doubt_grant then e.owed_grant = tostring(actual) end
  if give > actual and not e.refund and not e.doubt_refund then
    e.owed_refund = tostring(give - actual)
  end
  e.code = A[1] e.msg = A[2]
end
-- What removals were made: their items, one removal after another.
E.made_remove = function()
  e.applied = (e.applied or '') .. (e.out_items or '') .. ';' noteToken('made_by') clearOut()
end
E.remade_remove = function()
  e.applied = A[2] .. ';' e.token = TOKEN noteToken('made_by')
  e.note = 'made; its record written again after Redis lost the entry'
end
E.unseen_later = function()
  addRemoveDoubt(A[1], A[2]) noteToken('unseen_by') e.lapsed = nil
  e.note = 'answered in doubt after a later claim: its outcome was not seen'
end
E.resolve_removed = function()
  e.applied = (e.applied or '') .. (e.doubt_items or '') .. ';'
  e.doubt_remove = nil e.doubt_items = nil e.lapsed = nil e.note = 'made, after a takeover held it'
end
E.unseen_remove = function()
  addRemoveDoubt(A[1], A[2]) e.lapsed = nil
  e.note = 'answered in doubt: its outcome was not seen' clearOut()
end
E.lost_remove = function()
  e.doubt_remove = A[1] e.doubt_items = A[2] e.token = TOKEN
  e.note = 'answered in doubt: no record of the removal'
end
E.drop_out = function() e.note = A[1] if e.out == 'remove' then noteToken('dropped_by') end clearOut() end
E.resolve_none = function()
  local op = moveOp()
  e['doubt_' .. op] = nil e.doubt_items = nil e.lapsed = nil
  e.note = A[1] .. ', after a takeover held it'
  if op == 'pay' then e.owed_pay = '1' end
end
E.owe_pay = function() e.owed_pay = '1' e.note = A[1] clearOut() end
E.made_pay = function() e.display = A[1] e.owed_pay = nil clearOut() end
E.resolve = function()
  local op = A[1]
  local amount = e['doubt_' .. op]
  e['doubt_' .. op] = nil
  if op == 'cost' then
    if MADE then e.pre = amount else e.pre = nil end
  elseif op == 'grant' or op == 'refund' then
    if MADE then e[op] = '0|0|resolved' else e['owed_' .. op] = amount end
  elseif op == 'giveback' then
    if MADE then e.given_back = amount e.pre = nil else e.owed_giveback = amount end
  elseif op == 'remove' then
    if MADE then e.applied = (e.applied or '') .. (e.doubt_items or '') .. ';' end
    e.doubt_items = nil
  elseif op == 'pay' then
    if MADE then e.display = e.display or '' else e.owed_pay = '1' end
  end
  clearOut()
  e.lapsed = nil e.token = TOKEN e.resolved_by = TOKEN
  e.note = op .. ' resolved as ' .. A[2] .. ' by ' .. (A[3] or '?')
  -- A settle whose last call is known made now is settled: asked again, it answers so.
  if (op == 'grant' or op == 'refund') and doubts() == '' and owed() == '' then
    e.code = '0' e.msg = ''
  end
end
E.remade_pay = function()
  e.display = A[1] e.token = TOKEN e.note = 'settled; its record written again after Redis lost the entry'
end
E.resolve_paid = function()
  e.display = A[1] e.doubt_pay = nil e.lapsed = nil e.note = 'settled, after a takeover held it'
end

local function newDoubts()
  if e.noted_by == TOKEN then return e.noted or '' end
  return ''
end
local ANS = {}
ANS.claimed = function()
  if MOVE ~= 'settle' then return {'claimed'} end
  return {'claimed', e.found or s, e.pre or '0', e.give or '0', e.actual or '0', e.grant or '',
          e.refund or '', doubts(), newDoubts()}
end
ANS.busy = function() return {'busy'} end
ANS.taken = function() return {'taken', s} end
ANS.done = function()
  if MOVE == 'pay' then return {'done', '0', e.display or ''} end
  return {'done', e.code or '0', e.msg or ''}
end
ANS.doubt = function() return {'doubt', doubts(), newDoubts(), e.msg or '', owed()} end
ANS.held = function() return 1 end
ANS.taken_over = function() return 0 end
ANS.lapsed = function() return 2 end
ANS.resolved = function() return 3 end

-- Listed while a call is out, a settle holds the entry, or anything is in doubt or owed.
local function isListed()
  local st = e.state
  return st == 'out' or st == 'giveback' or st == 'settle' or st == 'doubt' or e.out ~= nil or
         doubts() ~= '' or owed() ~= ''
end
local function write()
  redis.call('DEL', K)
  local args = {}
  for k, v in pairs(e) do
    args[#args + 1] = k
    args[#args + 1] = v
  end
  if #args > 0 then redis.call('HSET', K, unpack(args)) end
  local oldest = now - tonumber(DTTL) * 1000
  -- A listed entry outlives its listing by a day: the node that finds it lapsed logs what it held
  -- before taking it out (nothing here drops one silently).
  local kept = tonumber(DTTL) + 86400
  if isListed() then
    redis.call('ZADD', L, now, K)
    redis.call('EXPIRE', L, kept)
    if ownDoubt then
      redis.call('ZADD', O, now, K)
      redis.call('ZREMRANGEBYSCORE', O, '-inf', oldest)
      redis.call('EXPIRE', O, DTTL)
    end
    if #args > 0 then redis.call('EXPIRE', K, kept) end
  else
    redis.call('ZREM', L, K)
    redis.call('ZREM', O, K)
    if #args > 0 then redis.call('EXPIRE', K, TTL) end
  end
end

local rows = T[MOVE]
if not rows then return redis.error_reply('ledger: no move ' .. tostring(MOVE)) end
for _, r in ipairs(rows) do
  if (r[1] == '*' or r[1] == s) and G[r[2]]() then
    local changed = false
    if r[5] ~= '' then
      E[r[5]]()
      changed = true
    end
    if r[3] ~= '=' then
      e.state = r[3]
      changed = true
    end
    if changed then write() end
    return ANS[r[4]]()
  end
end
return redis.error_reply('ledger: no row for ' .. MOVE .. ' from ' .. s)
)LUA";

// Emits one table.insert per row and keeps the order of `rows`, because the engine stops at the
// first match. The first row of start becomes table.insert(T['start'], {'none', 'any', 'out',
// 'claimed', 'claim_start'}). `gives`, `listed` and `again` are not rendered: the script works out
// in isListed() whether an entry is listed, so editing `listed` in a row does not change what the
// script does.
std::string render(const std::vector<Row>& rows) {
  // T[move] = {{from, guard, to, answer, effect}, ...} in table order.
  std::string lua = "local T = {}\n";
  // Moves whose Lua table has been opened. A second `T['start'] = {}` would throw away the rows
  // already inserted, so the line is written once, at the move's first row, and rows of one move
  // may stand apart in the table.
  std::vector<Move> seen;
  for (const Row& r : rows) {
    bool first = true;
    for (Move m : seen) first = first && m != r.move;
    if (first) {
      seen.push_back(r.move);
      lua += "T['" + std::string(Name(r.move)) + "'] = {}\n";
    }
    // The five strings become r[1] to r[5] in the engine. They are pasted between single quotes
    // without escaping, so a name or effect must hold no quote or backslash. Guard, answer and a
    // non-empty effect are also keys into the Lua tables G, ANS and E, and a key missing there
    // fails only when its row is reached; a missing answer fails after write() has stored the
    // change, which Redis does not undo. The std::string on one side of each choice gives both
    // sides one type.
    lua += "table.insert(T['" + std::string(Name(r.move)) + "'], {'" +
           (r.anyState ? std::string("*") : Name(r.from)) + "', '" + Name(r.guard) + "', '" +
           (r.stays ? std::string("=") : Name(r.to)) + "', '" + Name(r.answer) + "', '" + r.effect +
           "'})\n";
  }
  // The table goes first because the engine uses T as a local of the same chunk. KEYS are the
  // entry, the list of open entries and the list for doubts flagged by ownDoubt. ARGV holds the
  // expiry of an unlisted entry and the base expiry of a listed one, both in seconds, the lease in
  // milliseconds, the token and the move's name; what follows becomes A[1] onwards. The time comes
  // from Redis TIME, so leases taken by different nodes are measured by one clock.
  return lua + kEngine;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid, and
// the language guarantees a single build even when several threads call at once. The order of the
// rows is part of their meaning: whoever walks them to predict the script has to stop at the first
// that fits.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = build();
  return rows;
}

// Lists by hand the states the rows can bring an entry of this kind to, with kNone for an entry
// that does not exist. Nothing derives it from the table, so a row that leads to a new state needs
// the list here extended as well. The script neither stores nor checks the kind.
std::vector<State> StatesOf(Kind k) {
  switch (k) {
    // The plain way is none, out, pre, settle, done: a start claims, its cost is made, a settle
    // claims the entry and finishes it. doubt holds unknown outcomes and also an owed give-back;
    // giveback is entered from doubt alone. finish can step back from settle to pre when calls are
    // still owed, so the states do not only move forward.
    case Kind::kEnergy:
      return {S::kNone, S::kVoid, S::kOut, S::kPre, S::kSettle, S::kDone, S::kDoubt, S::kGiveBack};
    // There is no done here: a removal that was made returns to void, which frees the entry for
    // the next one. claim_out keeps applied, made_by and dropped_by, so the record of earlier
    // removals lives on across claims, whereas claim_start empties a void energy entry.
    case Kind::kItems:
      return {S::kNone, S::kVoid, S::kOut, S::kDoubt};
    // This kind belongs to the pay moves; its entries never enter State::kSettle, despite the
    // shared name. void may carry owed_pay = 1 for a payment that was not made, which keeps it
    // listed until the next pay claims it and clears the field.
    case Kind::kSettle:
      return {S::kNone, S::kVoid, S::kOut, S::kDone, S::kDoubt};
  }
  return {};
}

// Groups the moves by the kind of entry they are for. kResolve is in each list because its guards
// tell the calls apart by A[1]; each other move is in one list only.
std::vector<Move> MovesOf(Kind k) {
  switch (k) {
    // Start and settle share one entry, so the settle can cap its amounts by what the start took:
    // with pre = 10 and arguments 12 and 8, claim_settle keeps give = min(12, 10) = 10 and actual
    // = min(8, 10) = 8. Both are fixed by the first claim; a later one finds e.give and leaves
    // them alone, so a retry with other arguments does not change them.
    case Kind::kEnergy:
      return {M::kStart,     M::kCostMade,    M::kCostNone, M::kCostUnseen, M::kGiveBack,
              M::kGivenBack, M::kOweGiveBack, M::kSettle,   M::kBeginCall,  M::kAnswer,
              M::kNotSent,   M::kDoubt,       M::kFinish,   M::kResolve};
    // One claim is carried at a time: remove opens it, and removed, remove_none or remove_doubt
    // closes it. Doubts add up here instead of replacing one another: 3 in doubt with items 'a',
    // then 2 more with items 'b', leaves doubt_remove = 5 and doubt_items = 'a,b'.
    case Kind::kItems:
      return {M::kRemove,      M::kRemoved,      M::kRemoveNone,
              M::kRemoveDoubt, M::kRemoveUnseen, M::kResolve};
    case Kind::kSettle:
      return {M::kPay, M::kPaid, M::kUnpaid, M::kPayDoubt, M::kResolve};
  }
  return {};
}

// Gives the text kept in the entry's `state` field. Entries already in Redis carry these words,
// and Lua functions such as isListed() and E.lapse() spell them out, so changing one here alone
// would leave stored entries without matching rows and turn those Lua conditions false.
const char* Name(State s) {
  switch (s) {
    // Never stored: the engine falls back to 'none' when the hash has no state field, as when the
    // entry expired or was not yet written. No row moves an entry to it.
    case S::kNone:
      return "none";
    case S::kVoid:
      return "void";
    // A call is under way beneath a lease. In start, remove and pay the own row stands before live
    // and lapsed, so a holder repeating its claim hears claimed, not busy. Another token hears
    // busy until the lease ends, and then its claim turns the entry to doubt: out = 'cost' with
    // out_amount = '10' becomes doubt_cost = '10' and lapsed = '1'.
    case S::kOut:
      return "out";
    case S::kPre:
      return "pre";
    // The entry stays here while the settle's calls go out one by one, with e.out naming the one
    // under way. Taking over a lapsed settle stays here too: claim_settle runs E.lapse first,
    // which turns that call into a doubt_ field, so the new holder's answer names it.
    case S::kSettle:
      return "settle";
    case S::kDone:
      return "done";
    // The amounts sit in doubt_ and owed_ fields beside the state. doubts() joins them in the
    // fixed order of OPS, for instance 'grant=6 refund=4 ', and guards compare the whole string to
    // tell whether one call is the only one in doubt. The space after each amount is part of that
    // comparison.
    case S::kDoubt:
      return "doubt";
    case S::kGiveBack:
      return "giveback";
  }
  return "?";
}

// Gives the word sent as ARGV[5] and the key under which render() files the move's rows. The
// engine also spells these words out in MOVE_OP, which ties a move to a call, and in tests such as
// MOVE == 'settle', so they have to agree. For a move without a MOVE_OP entry, other than doubt,
// moveOp() is nil and mine_lapsed is false even for the holder.
const char* Name(Move m) {
  switch (m) {
    case M::kStart:
      return "start";
    // When a takeover has already moved the entry to doubt, this answers lapsed and leaves
    // doubt_cost standing, whereas cost_none in the same place clears the doubt and goes to void.
    case M::kCostMade:
      return "cost_made";
    case M::kCostNone:
      return "cost_none";
    case M::kCostUnseen:
      return "cost_unseen";
    // MOVE_OP maps this to 'cost', because its row from doubt asks for a lapsed cost, yet the call
    // it puts out is 'giveback'. begin_giveback copies pre, say 10, to out_amount and drops
    // doubt_cost, so a lease that runs out during the give-back leaves doubt_giveback = 10.
    case M::kGiveBack:
      return "giveback";
    case M::kGivenBack:
      return "given_back";
    case M::kOweGiveBack:
      return "owe_giveback";
    // The pre_taken row for none has to stand before the plain one: a settle that passes 10 as
    // taken but finds no entry goes to doubt with doubt_cost = 10, while one that passes 0 claims
    // and gives nothing back. From doubt it can claim only if a grant or refund is owed.
    case M::kSettle:
      return "settle";
    // Records the call's name and amount in the entry, so that E.lapse knows what to hold in doubt
    // if the lease runs out. begin_call, answer and not_sent each set the lease anew from the
    // current time, which lets a settle outlast a single lease.
    case M::kBeginCall:
      return "begin_call";
    case M::kAnswer:
      return "answer";
    case M::kNotSent:
      return "not_sent";
    case M::kDoubt:
      return "doubt";
    // The guards go from doubts to owed calls to plain own, and that order picks the state: one
    // doubt is enough for doubt, even if another call is owed. With give = 10, actual = 6 and no
    // answer or doubt recorded, the entry goes to pre with owed_grant = 6 and owed_refund = 4.
    // With the grant answered and give equal to actual, it is done.
    case M::kFinish:
      return "finish";
    case M::kRemove:
      return "remove";
    // made_remove appends the claim's items and a ';' to applied, one segment per removal, and
    // notes the token in made_by. own_behind is tried before own, since a doubt left by an earlier
    // removal has to keep the entry in doubt though this one is known.
    case M::kRemoved:
      return "removed";
    case M::kRemoveNone:
      return "remove_none";
    case M::kRemoveDoubt:
      return "remove_doubt";
    // Works even for a token that no longer holds the entry, as long as made_by, which keeps the
    // last 32 tokens, still has it. unseen_here is tried before made_here so that a repeat finds
    // its token in unseen_by and does not add the same amount to doubt_remove twice.
    case M::kRemoveUnseen:
      return "remove_unseen";
    case M::kPay:
      return "pay";
    case M::kPaid:
      return "paid";
    case M::kUnpaid:
      return "unpaid";
    case M::kPayDoubt:
      return "pay_doubt";
    // A[1] names the call, and A[2] says whether it was made; a word other than 'made' counts as
    // not made. The resolved_mine rows lead, so a repeat with the same token is answered held
    // without a second effect. With two calls in doubt, the first resolution clears its own and
    // stays in doubt; the last one decides the next state.
    case M::kResolve:
      return "resolve";
  }
  return "?";
}

// Gives the key of a function in the Lua table G. Guards only read the entry, and they may lean on
// the rows above having failed: in the start rows lapsed does not ask who holds the entry, because
// own was tried first. Moving a row can therefore change what its guard means.
const char* Name(Guard g) {
  switch (g) {
    case G::kAny:
      return "any";
    // Compares tokens and ignores the lease, so a holder whose lease ran out can still close its
    // call until a claim takes the entry over or turns it to doubt.
    case G::kOwn:
      return "own";
    case G::kLive:
      return "live";
    // The exact opposite of live, which needs lease > now: a lease ending at 5000 is live at 4999
    // and lapsed at 5000. A missing lease counts as 0, hence lapsed.
    case G::kLapsed:
      return "lapsed";
    // E.lapse leaves the token in the entry, so the former holder can still report its outcome.
    // The call of this move must be the sole one in doubt: doubts() has to equal 'cost=10 '
    // exactly, and a second doubt beside it makes the guard false.
    case G::kMineLapsed:
      return "mine_lapsed";
    case G::kOwes:
      return "owes";
    case G::kPreTaken:
      return "pre_taken";
    case G::kSameDoubt:
      return "same_doubt";
    case G::kOpIsOut:
      return "op_is_out";
    case G::kOwedGiveBack:
      return "owed_giveback";
    case G::kHasDoubts:
      return "has_doubts";
    case G::kHasOwed:
      return "has_owed";
    case G::kOwesGiveBack:
      return "owes_giveback";
    case G::kOwnBehind:
      return "own_behind";
    case G::kMadeMine:
      return "made_mine";
    case G::kDroppedMine:
      return "dropped_mine";
    case G::kMadeHere:
      return "made_here";
    case G::kUnseenHere:
      return "unseen_here";
    case G::kResolvedMine:
      return "resolved_mine";
    // Holds while other calls remain in doubt, and also when a lone giveback is resolved as not
    // made: its amount moves to owed_giveback and the entry waits in doubt, where the
    // owes_giveback row lets a later giveback claim it.
    case G::kResolveKeeps:
      return "resolve_keeps";
    case G::kResolveCost:
      return "resolve_cost";
    // Covers the last doubt being a grant or refund with something still to do. A grant resolved
    // as made goes to pre if owed_refund = 4 is there, and to done if nothing is owed.
    case G::kResolveOwes:
      return "resolve_owes";
    case G::kResolveVoids:
      return "resolve_voids";
    case G::kResolveSettles:
      return "resolve_settles";
    case G::kResolveUnpaid:
      return "resolve_unpaid";
  }
  return "?";
}

// Gives the key of a function in ANS, which shapes the reply. Claims get an array that starts with
// the answer's word; the holder's moves get a bare number: taken_over 0, held 1, lapsed 2,
// resolved 3. Reading the array depends on the move sent: done carries '0' and display for pay,
// but code and msg for settle.
const char* Name(Answer a) {
  switch (a) {
    // For settle the array goes on with the state found, pre, give, actual, grant, refund, the
    // doubts and those this claim found anew. noted_by ties the last item to the token, so a
    // repeated claim hears the same new doubts.
    case A::kClaimed:
      return "claimed";
    case A::kBusy:
      return "busy";
    case A::kTaken:
      return "taken";
    case A::kDone:
      return "done";
    case A::kDoubt:
      return "doubt";
    case A::kHeld:
      return "held";
    case A::kTakenOver:
      return "taken_over";
    case A::kLapsed:
      return "lapsed";
    // The outcome came after a takeover and cleared the doubt, whereas lapsed leaves the doubt in
    // place. The token is kept, so sending the same move again meets its own row in the new state
    // and is answered held.
    case A::kResolved:
      return "resolved";
  }
  return "?";
}

// Rendered once and reused, so the text stays the same byte for byte within a process, as running
// a script by the digest of its text requires. In the script, write() deletes the hash before
// setting it, because HSET alone would leave behind fields that an effect set to nil. A listed
// entry expires 86400 seconds later than the base it is given: a base of 3600 gives 90000.
const std::string& Script() {
  static const std::string script = render(Rows());
  return script;
}

// Tells whether the table lets this move end in this answer at all, whatever the state or guard. A
// row counts by its first answer or by the one for a repeat. For paid it is true for held,
// resolved and taken_over and false for busy, as no row of that move names it.
bool Gives(Move m, Answer a) {
  for (const Row& r : Rows()) {
    if (r.move == m && (r.answer == a || r.again == a)) return true;
  }
  return false;
}

}  // namespace battlemgr::service::ledger
