// A program run by exit_test: its last static destructor, which runs after every other one of
// the process, does what a thread still running at exit may do. It copies and reads the fixed
// errors and codes, hands a task to the process-wide pool (released, as the container leaves it,
// so the pool refuses it), and opens and lets go a scope of held writer wakes. Nothing of that
// may have been destroyed by then.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarn/boot.h"
#include "tarn/cluster/cluster.h"
#include "tarn/cluster/held_wakes.h"
#include "tarn/codes/codes.h"
#include "tarn/config/file/core/source.h"
#include "tarn/config/tree.h"
#include "tarn/core/buffer/buffer.h"
#include "tarn/crypto/envelope/envelope.h"
#include "tarn/errors/errors.h"
#include "tarn/etc/read_into.h"
#include "tarn/internal/transporter/internal/client/client.h"
#include "tarn/task/task.h"
#include "tarn/utils/xfile/xfile.h"

namespace {

using tarn::Error;

std::vector<Error> FixedErrors() {
  namespace e = tarn::errors;
  std::vector<Error> all = {
      e::ErrInvalidGID,
      e::ErrInvalidNID,
      e::ErrInvalidMessage,
      e::ErrNotFoundSession,
      e::ErrInvalidSessionKind,
      e::ErrReceiveTargetEmpty,
      e::ErrInvalidArgument,
      e::ErrNotFoundRoute,
      e::ErrNotFoundEvent,
      e::ErrNotFoundEndpoint,
      e::ErrNotFoundUserLocation,
      e::ErrConnectionHanged,
      e::ErrConnectionClosed,
      e::ErrSeqOverflow,
      e::ErrRouteOverflow,
      e::ErrMessageTooLarge,
      e::ErrInvalidDecoder,
      e::ErrInvalidScanner,
      e::ErrNoOperationPermission,
      e::ErrInvalidConfigContent,
      e::ErrNotFoundConfigSource,
      e::ErrInvalidFormat,
      e::ErrIllegalRequest,
      e::ErrIllegalOperation,
      e::ErrNotFoundLocator,
      e::ErrUnexpectedEOF,
      e::ErrMissingTransporter,
      e::ErrMissingDiscovery,
      e::ErrNotFoundServiceAddress,
      e::ErrUnknownError,
      e::ErrClientClosed,
      e::ErrServerClosed,
      e::ErrActorExists,
      e::ErrMissingDispatchStrategy,
      e::ErrUnregisterRoute,
      e::ErrNotBindActor,
      e::ErrNotFoundActor,
      e::ErrSyncerClosed,
      e::ErrInvalidPublicKey,
      e::ErrInvalidPrivateKey,
      e::ErrNotFoundIPAddress,
      e::ErrInvalidServiceDesc,
      e::ErrInvalidCertFile,
      tarn::task::ErrPoolOverload,
      tarn::task::ErrPoolClosed,
      tarn::buffer::ErrEOF,
      tarn::buffer::ErrInvalidSeek,
      tarn::xfile::SkipDir,
      tarn::config::ErrIndexOverflow,
      tarn::config::file::core::ErrCannotLoad,
      tarn::config::file::core::ErrCannotModify,
      tarn::crypto::envelope::ErrEmptySign,
      tarn::crypto::envelope::ErrDataNotText,
      tarn::crypto::envelope::ErrSignMismatch,
      tarn::transporter::client::ErrDeadlineExceeded,
      tarn::cluster::ErrCanceled(),
      tarn::etc::read_into_detail::OutOfRange(),
      tarn::etc::read_into_detail::NotPositive(),
  };
  for (const auto& code :
       {tarn::codes::OK, tarn::codes::Canceled, tarn::codes::Unknown, tarn::codes::InvalidArgument,
        tarn::codes::DeadlineExceeded, tarn::codes::NotFound, tarn::codes::InternalError,
        tarn::codes::Unauthorized, tarn::codes::IllegalInvoke, tarn::codes::IllegalRequest,
        tarn::codes::TooManyRequests}) {
    all.push_back(code->Err());
  }
  return all;
}

// What the last destructor does: "values", "pool" or "wakes" (argv[1]).
std::string g_what;

// Constructed before everything else of the process, so destroyed after everything else.
struct Late {
  ~Late() {
    if (g_what == "values") {
      size_t texts = 0;
      for (const Error& err : FixedErrors()) texts += err ? err.Text().size() : 0;
      if (texts == 0) std::abort();  // read them, so nothing is optimised away
    } else if (g_what == "pool") {
      // A timer's callback or a link handler at exit: the pool was released, so it refuses the
      // task and runs it all the same.
      tarn::task::AddTask([] {});
    } else if (g_what == "wakes") {
      // The dispatch loop or an actor's drain at exit: a run of sends ends.
      tarn::cluster::HeldWakes held;
      held.Flush();
    }
  }
};
__attribute__((init_priority(101))) Late late;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_what = argv[1];
  tarn::Boot(1, argv);
  // A link client registers the transport's held wakes, as every node's first one does.
  tarn::transporter::client::Client client({});
  if (FixedErrors().empty()) return 1;
  // The container's last steps.
  tarn::task::Release();
  std::puts("main returns");
  return 0;
}
