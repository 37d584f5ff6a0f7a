/*
 * Turns the cluster's enumerations into fixed text and holds its one shared cancellation error.
 * The default branches also give out-of-range numbers a word, or nothing for an event, and the
 * views point at string literals, so they stay valid for the whole process.
 */
#include "tarn/cluster/cluster.h"

namespace tarn::cluster {

const Error& ErrCanceled() {
  // Built on first use and never freed, so the reference stays good during static destruction.
  static const Error& err = *new Error(NewTextError("context canceled"));
  return err;
}

std::string_view String(Kind k) {
  switch (k) {
    case Kind::Gate:
      return "gate";
    case Kind::Node:
      return "node";
    case Kind::Mesh:
      return "mesh";
    default:
      return "master";
  }
}

std::string_view String(State s) {
  switch (s) {
    case State::Work:
      return "work";
    case State::Busy:
      return "busy";
    case State::Hang:
      return "hang";
    default:
      return "shut";
  }
}

std::string_view String(Event e) {
  switch (e) {
    case Event::Connect:
      return "connect";
    case Event::Reconnect:
      return "reconnect";
    case Event::Disconnect:
      return "disconnect";
    default:
      return "";
  }
}

std::string_view String(Hook h) {
  switch (h) {
    case Hook::Start:
      return "start";
    case Hook::Close:
      return "close";
    case Hook::Destroy:
      return "destroy";
    default:
      return "init";
  }
}

}  // namespace tarn::cluster
