// The goods ledger as one state machine: every entry a battle server's calls keep in Redis (the
// energy of a battle, a player's item removals in a room, a player's game-over settlement) moves
// only by the rows of one table, and each move is one script run atomically by Redis, which
// finds its row there.
//
//   for (const Row& r : Rows()) ...        // what the scripts do and the tests check
//   std::string lua = Script();             // the one script, the table rendered into it
//
// A row: from a state, a move whose guard holds goes to the next state, answers, makes its
// effect, gives back what it names, and leaves the entry listed or not. The first row of a move
// whose state and guard hold is the one taken; every state of a kind has a row for each of its
// moves (a move that no longer applies answers "taken over"). A move sent again by the same holder
// after its answer was lost takes the row `again` names the answer of, and changes nothing more.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace battlemgr::service::ledger {

// What an entry keeps.
enum class Kind { kEnergy, kItems, kSettle };

// The states an entry goes through. kNone: no entry.
enum class State {
  kNone,
  kVoid,      // holds nothing made, no call out: a claim may go (energy: the start took nothing)
  kOut,       // the one call of a claim is out: the start's cost, an item removal, a settlement
  kPre,       // energy: the start took the energy
  kSettle,    // energy: a settle holds the entry, its calls made one by one
  kDone,      // energy: the settle ended; settle: the player is settled
  kDoubt,     // a call's outcome is not known (or a give-back is owed behind one)
  kGiveBack,  // energy: a start taken over gives its energy back, the call out
};

enum class Move {
  // energy, the start
  kStart,        // claim the start (args: cost)
  kCostMade,     // the start's call took the energy
  kCostNone,     // the start took nothing (args: why)
  kCostUnseen,   // the start took the energy and did not see its record made: held in doubt, as
                 // answered, whatever a late record left (args: cost)
  kGiveBack,     // a start taken over gives back what it took
  kGivenBack,    // the give-back answered
  kOweGiveBack,  // the give-back refused or never sent
  // energy, the settle
  kSettle,     // claim the settle (args: pre, actual)
  kBeginCall,  // a call of the settle goes out (args: op, amount)
  kAnswer,     // the service answered it (args: op, answer)
  kNotSent,    // it never went out
  kDoubt,   // its outcome is not known (args: op, amount, cause); also the start's and give-back's
  kFinish,  // the settle ends (args: code, msg)
  // items
  kRemove,        // claim a removal (args: the items)
  kRemoved,       // the item service made it
  kRemoveNone,    // refused or never sent (args: why)
  kRemoveDoubt,   // its outcome is not known (args: cause)
  kRemoveUnseen,  // answered in doubt without its outcome seen: held in doubt, as answered,
                  // whatever a late record left (args: the count, the items)
  // settlement
  kPay,       // claim a player's settlement
  kPaid,      // the game service settled the player (args: display)
  kUnpaid,    // refused or never sent: owed (args: why)
  kPayDoubt,  // its outcome is not known (args: cause)
  // any kind: an operator resolves a call held in doubt as made or not (args: op, "made" or
  // "none", who)
  kResolve,
};

// When a row applies, beside its state (the holder is the caller's claim, by its token).
enum class Guard {
  kAny,
  kOwn,         // the holder's own entry
  kLive,        // another holder's lease runs
  kLapsed,      // another holder's lease ran out
  kMineLapsed,  // the holder's call was held in doubt by a claim that took its lease over
  kOwes,        // calls owed behind a doubt (a settle may make them)
  kPreTaken,    // a settle that says its start took energy
  kSameDoubt,   // the holder's own doubt of this call, already made
  kOpIsOut,     // the holder's call out is the one named
  kOwedGiveBack,
  kHasDoubts,     // the holder's settle holds a call in doubt
  kHasOwed,       // the holder's settle leaves calls owed (none in doubt)
  kOwesGiveBack,  // a give-back is owed, nothing in doubt (any holder may make it)
  // items: removals one after another, each under its own claim
  kOwnBehind,    // the holder's removal is out, and an earlier one was held in doubt behind it
  kMadeMine,     // the holder's removal was made
  kDroppedMine,  // the holder's removal made nothing
  kMadeHere,     // another holder's entry, on which the holder's removal was made
  kUnseenHere,   // another holder's entry, on which the holder's removal is held in doubt
  // an operator's resolution of the call named: the only call in doubt, and what it leaves
  kResolvedMine,    // resolved by this holder already
  kResolveKeeps,    // other calls stay in doubt, or a give-back not made is owed
  kResolveCost,     // a start's cost made: the energy is taken
  kResolveOwes,     // a settle's call not made (or made, with another owed): owed to the next
  kResolveVoids,    // a cost, a give-back or a removal: nothing left in the entry
  kResolveSettles,  // a settle's call or a settlement made, nothing owed: done
  kResolveUnpaid,   // a settlement not made: owed to the next report
};

// The answer a row gives: claims answer an array, a holder's moves a number.
enum class Answer {
  kClaimed,  // the claim is the caller's (a settle's carries what it found)
  kBusy,     // another holder's claim holds it
  kTaken,    // a start found the energy taken already
  kDone,     // a settle or settlement found ended (its answer)
  kDoubt,  // held in doubt (what, what it found anew if the caller's claim found it, what is owed)
  kHeld,   // 1: the move is made (or was, by the same holder)
  kTakenOver,  // 0: the entry is no longer the holder's
  kLapsed,     // 2: the holder's call was held in doubt by a takeover
  kResolved,   // 3: a doubt a takeover made is known now, and so no longer one
};

struct Row {
  Move move;
  State from;  // kNone also stands for "every state" in a move's last row when any is true
  bool anyState = false;
  Guard guard = Guard::kAny;
  State to = State::kNone;
  bool stays = false;  // the state does not change (to is ignored)
  Answer answer = Answer::kHeld;
  const char* effect = "";       // the Lua effect the row makes ("" none)
  const char* gives = "";        // the call it gives back or owes ("" none)
  bool listed = false;           // the entry is listed after it (a call out, in doubt or owed)
  Answer again = Answer::kHeld;  // what the same move sent again by the holder answers
};

// The table, in the order rows are tried.
const std::vector<Row>& Rows();
// The states and moves of a kind.
std::vector<State> StatesOf(Kind k);
std::vector<Move> MovesOf(Kind k);

// Names as the scripts and the entries write them ("out", "remove_doubt", ...).
const char* Name(State s);
const char* Name(Move m);
const char* Name(Guard g);
const char* Name(Answer a);

// The one script every move runs: the table rendered as a Lua table, the guards, effects and
// answers, and the step that finds the row. KEYS: the entry, the listing of its battle server,
// the listing of what that server's own calls put in doubt. ARGV: keep seconds, keep seconds in
// doubt, lease ms, token, move, then the move's own.
const std::string& Script();

// Whether the answer a claim or move of m returned is one the table lets m give.
bool Gives(Move m, Answer a);

}  // namespace battlemgr::service::ledger
